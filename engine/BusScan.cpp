// The bus scan: one type and version read per address, through the engine's
// frame builder, answer checks and version decoder.
#include "engine/BusScan.h"

#include "diagnostics/Globalfunctions.h"
#include "engine/Fwupgraderrs485.h"
#include "platform/UiBridge.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// At most one read is outstanding; the ring only needs room for it.
constexpr uint32_t SCAN_SLOTS = 4;
// Beyond the manager's own bounds (a write budget and an answer wait of one
// time-out each), what its lock waits may add before it hands a read back.
constexpr uint32_t HAND_BACK_SLACK_MS = 1000;

std::string hex2(int32_t address)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", unsigned(address) & 0xFF);
    return text;
}

} // namespace

KWOCBusScan::KWOCBusScan(platform::PortMap portMap) : m_PortMap(std::move(portMap)) {}

KWOCBusScan::~KWOCBusScan()
{
    close();
}

bool KWOCBusScan::open(int32_t port, int32_t baudRate, std::span<const int32_t> routers,
                       std::span<const int32_t> interfaces)
{
    close();
    if (routers.size() != interfaces.size() || routers.size() > size_t(MAX_ROUTE_HOPS)) {
        reportError("Bad route for the scan: " + std::to_string(routers.size()) + " routers, " +
                    std::to_string(interfaces.size()) + " interfaces\tKWOCBusScan::open");
        return false;
    }
    m_Routers.assign(routers.begin(), routers.end());
    m_Interfaces.assign(interfaces.begin(), interfaces.end());
    m_nTimeoutMs = KWOCFwUpgraderRS485::shortAnswerTimeout(baudRate, int(m_Interfaces.size()));
    bool error = true;
    auto manager = std::make_unique<KWOCRSComManager>(SCAN_SLOTS, COMMAND_CAPACITY, RESPONSE_CAPACITY, this,
                                                      &KWOCBusScan::receiveAnswer, m_nTimeoutMs, &error, false,
                                                      m_PortMap);
    if (error) {
        reportError("Creation of RSComManager failed\tKWOCBusScan::open");
        return false;
    }
    if (!manager->openCom(port, baudRate, READ_LOOP_MS, STOP_BITS)) {
        reportError("The opening of communication failed\tKWOCBusScan::open");
        manager->closeCom();
        return false;
    }
    m_pComManager = std::move(manager);
    return true;
}

void KWOCBusScan::close()
{
    // Closing waits for the manager's threads, which may be in the callback:
    // no lock of the scan is held meanwhile.
    std::unique_ptr<KWOCRSComManager> manager = std::move(m_pComManager);
    if (manager)
        manager->closeCom();
}

KWOEProbe KWOCBusScan::probe(int32_t address, KWOSBusDevice& device)
{
    constexpr int READS = 2;
    for (int read = 0; read < READS; ++read) {
        switch (readOnce(address, device)) {
        case Outcome::Answered: return KWOEProbe::Answered;
        case Outcome::Silent: return KWOEProbe::Silent;
        case Outcome::LineLost: return KWOEProbe::LineLost;
        case Outcome::Refused: return KWOEProbe::Refused;
        case Outcome::Broken: break;
        }
    }
    return KWOEProbe::Silent;
}

KWOCBusScan::Outcome KWOCBusScan::readOnce(int32_t address, KWOSBusDevice& device)
{
    if (!m_pComManager) {
        reportError("Scan impossible, Communication is closed\tKWOCBusScan::probe");
        return Outcome::Refused;
    }
    std::vector<int32_t> addresses = m_Routers;
    addresses.push_back(address);
    const std::vector<uint8_t> frame = KWOCFwUpgraderRS485::buildFrame(addresses, m_Interfaces,
                                                                       KWOCFwUpgraderRS485::versionReadPayload());
    const int answerLength = KWOCFwUpgraderRS485::versionAnswerLength(int(m_Interfaces.size()));
    KWOCExpectedResponse response;
    response.setExactLength(uint32_t(answerLength));
    bool error = true;
    KWOCRSCommand command(frame.data(), uint32_t(frame.size()), uint32_t(answerLength), &response, 1, &error);
    if (error) {
        reportError("Scan impossible, KWOCRSCommand creation failed\tKWOCBusScan::probe");
        return Outcome::Refused;
    }
    // A time-out of its own: silence is what most addresses of a scan give,
    // so it goes to the trace, not to the errors.
    command.m_AnswerTimeoutMs = m_nTimeoutMs;
    int32_t number = 0;
    {
        // Queued and numbered under the lock: the callback compares the
        // number under it, so a fast answer cannot find the previous one.
        std::lock_guard<std::mutex> guard(m_Lock);
        m_hAnswerEvent.reset();
        m_Answer.clear();
        number = m_pComManager->addCommand(&command);
        m_nAwaitedNumber = number >= 0 ? number : -2;
    }
    if (number < 0) {
        reportError("addCommand failed (" + std::to_string(number) + ")\tKWOCBusScan::probe");
        return Outcome::Refused;
    }
    // Bounded, and safe by the serve rule: the callback that sets the event
    // runs on the manager's or the port's thread and only takes m_Lock for a
    // few statements; it never waits for this thread.
    const uint32_t limit = 2 * uint32_t(m_nTimeoutMs) + HAND_BACK_SLACK_MS;
    if (const uint32_t waited = platform::waitServingUi(m_hAnswerEvent, limit); waited != platform::WAIT_OBJECT_0) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_nAwaitedNumber = -2; // a hand-back after this belongs to no read
        reportError("No hand-back of the read of " + hex2(address) + " within " + std::to_string(limit) +
                    " ms\tKWOCBusScan::probe");
        return Outcome::Refused;
    }
    std::vector<uint8_t> answer;
    int32_t matched = -1;
    bool lineLost = false;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        answer.swap(m_Answer);
        matched = m_nMatched;
        lineLost = m_bLineLost;
    }
    if (lineLost)
        return Outcome::LineLost;
    if (answer.empty())
        return Outcome::Silent;
    uint32_t position = 0;
    uint32_t payloadLength = 0;
    uint8_t source = 0;
    const char* failure = KWOCFwUpgraderRS485::answerFailure(answer.data(), uint32_t(answer.size()), matched,
                                                             uint8_t(addresses.front()), position, payloadLength,
                                                             nullptr, &source);
    // The first address of a routed read is the router's: only the innermost
    // source tells whose answer this is.
    if (!failure && source != uint8_t(address))
        failure = "Addresses in answer not valid.";
    device.address = address;
    KWOSDeviceReading reading;
    if (!failure && !KWOCFwUpgraderRS485::versionReading(answer.data() + position, payloadLength, reading))
        failure = "Answer records not valid.";
    device.deviceType = reading.deviceType;
    device.firmwareVersion = reading.firmwareVersion;
    device.hardwareVersion = reading.hardwareVersion;
    if (failure) {
        reportError("Answer of " + hex2(address) + ": " + failure + "\tKWOCBusScan::probe");
        return Outcome::Broken;
    }
    return Outcome::Answered;
}

void KWOCBusScan::receiveAnswer(void* owner, KWOCRSCommand* command)
{
    auto* scan = static_cast<KWOCBusScan*>(owner);
    if (!scan || !command)
        return;
    std::lock_guard<std::mutex> guard(scan->m_Lock);
    if (command->m_Number != scan->m_nAwaitedNumber)
        return;
    scan->m_nAwaitedNumber = -2;
    const size_t length = std::min<size_t>(command->m_ResponseLength, command->m_pResponse.size());
    scan->m_Answer.assign(command->m_pResponse.begin(), command->m_pResponse.begin() + ptrdiff_t(length));
    scan->m_nMatched = command->m_MatchedResponse;
    scan->m_bLineLost = command->m_bLineLost;
    scan->m_hAnswerEvent.set();
}
