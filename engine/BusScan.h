#pragma once
// KWOCBusScan: which devices answer on a bus. One command manager for the
// whole scan, its time-out the short one of a read that only looks, so that
// a silent address costs little. Each address gets the engine's own type and
// version read, checked and decoded as a run checks and decodes it.
//
//   KWOCBusScan scan(portMap);
//   if (scan.open(port, baud, routers, interfaces))
//       for (address ...) if (scan.probe(address, device) == KWOEProbe::Answered) ...
#include "comm/RSComManager.h"
#include "platform/Event.h"
#include "platform/PortMap.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// What one address did.
enum class KWOEProbe {
    Answered, // a good answer: the device is there
    Silent,   // nothing (or nothing good, read twice) within the short time-out
    LineLost, // the port failed or hung up: the scan cannot go on
    Refused,  // the read could not be queued (reported)
};

struct KWOSBusDevice {
    int32_t address = 0;
    int32_t deviceType = 0;
    int32_t firmwareVersion = 0;
    int32_t hardwareVersion = -1;
};

class KWOCBusScan {
public:
    explicit KWOCBusScan(platform::PortMap portMap = platform::PortMap());
    // Closes the port: the manager's threads end before the scan's state goes.
    ~KWOCBusScan();
    KWOCBusScan(const KWOCBusScan&) = delete;
    KWOCBusScan& operator=(const KWOCBusScan&) = delete;

    // Opens COM `port` at this speed; every address is then read behind the
    // routers `routers` (from the PC outwards), leaving each by the interface
    // of the same index. False (reported) when the port cannot be opened or
    // the route is longer than a read can carry.
    bool open(int32_t port, int32_t baudRate, std::span<const int32_t> routers, std::span<const int32_t> interfaces);
    // Reads type and version at `address`. An answer that came but was not
    // good (another address's late answer, a broken frame) is read once more:
    // the device behind it may have answered the first read too late.
    KWOEProbe probe(int32_t address, KWOSBusDevice& device);
    void close();
    // The answer time-out each read has.
    int32_t answerTimeout() const { return m_nTimeoutMs; }

    // The command manager's callback; owner is the KWOCBusScan.
    static void receiveAnswer(void* owner, KWOCRSCommand* command);

private:
    enum class Outcome { Answered, Silent, Broken, LineLost, Refused };
    Outcome readOnce(int32_t address, KWOSBusDevice& device);

    platform::PortMap m_PortMap;
    std::unique_ptr<KWOCRSComManager> m_pComManager;
    std::vector<int32_t> m_Routers;
    std::vector<int32_t> m_Interfaces;
    int32_t m_nTimeoutMs = 0;
    platform::Event m_hAnswerEvent{false, false};
    // Guards what the callback hands over: the number awaited and its answer.
    std::mutex m_Lock;
    int32_t m_nAwaitedNumber = -2;
    std::vector<uint8_t> m_Answer;
    int32_t m_nMatched = -1;
    bool m_bLineLost = false;
};
