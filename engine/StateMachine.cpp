// The step function that drives one upgrade, and its waits.
#include "engine/Fwupgraderrs485.h"

#include "diagnostics/Globalfunctions.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr const char* GET_VERSION_TYPE_FAILED = "getVersionType failed !";
constexpr const char* UPLOADING = "Uploading bin file...";
constexpr const char* FLASHING = "Flashing device...";
// A device answers a read within tens of milliseconds or not at all: an
// answer to a poll that is this much later than its time-out is not coming,
// as for the quiet line before a connection's first request.
constexpr int64_t POLL_ANSWER_GAP_MS = KWOCComT::QUIET_GAP_MS;

int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t msToNs(int64_t ms)
{
    return ms * 1000000;
}

} // namespace

void KWOCFwUpgraderRS485::failStep(const std::string& text, bool direct, KWOERunFailure cause)
{
    failRun(text, text + "\tKWOCFwUpgraderRS485::stateManagement", direct, cause);
}

void KWOCFwUpgraderRS485::failVersion(const std::string& text, bool direct)
{
    failRun(text, text, direct, KWOERunFailure::VersionAfterMismatch);
}

void KWOCFwUpgraderRS485::announceDevice(bool direct)
{
    raiseEvent(EVENT_DEVICE_TYPE, -1, deviceTypeText(m_nDeviceType), direct);
    displayVersion(direct);
}

void KWOCFwUpgraderRS485::checkDone(bool direct)
{
    message("Check version and type read successfully.", direct);
    m_nState = STATE_IDLE;
    finishRun(EVENT_CHECK_DONE, direct);
}

void KWOCFwUpgraderRS485::startWait(int32_t state)
{
    m_nState = state;
    m_nCountdown = m_nRestartWait;
    m_bReadySeen = false;
    m_bPollsStopped = false;
    m_pStateTimer->start(uint32_t(TIMER_STEP), true);
}

void KWOCFwUpgraderRS485::countdown(int32_t next, bool direct)
{
    if (m_nCountdown > 0 && !m_bReadySeen) {
        m_nCountdown -= TIMER_STEP;
        if (m_nCountdown < 0)
            m_nCountdown = 0;
        m_pStateTimer->start(uint32_t(TIMER_STEP), true);
        progress(m_nRestartWait > 0 ? int(int64_t(m_nCountdown) * 100 / m_nRestartWait) : 0, direct);
        sendReadyPoll();
        return;
    }
    // The read after the wait would take a late answer of a poll for its
    // own: it waits a tick more, without a word, until none can come.
    if (!pollsSettled()) {
        m_pStateTimer->start(uint32_t(TIMER_STEP), true);
        return;
    }
    {
        // A poll's hand-back sets m_bReadySeen only while the wait lasts.
        std::lock_guard<std::mutex> guard(m_EngineLock);
        m_bReadySeen = false;
        m_nState = next;
    }
    progress(0, direct);
    stateManagement(direct);
}

bool KWOCFwUpgraderRS485::pollsSettled() const
{
    return steadyNowNs() >= m_nPollQuietUntil;
}

void KWOCFwUpgraderRS485::sendReadyPoll()
{
    // The tick that takes the countdown to 0 sends none: the next one ends the wait.
    if (!m_bReadyPolls || m_bPollsStopped || m_bPollInFlight || m_nCountdown <= 0 ||
        m_nRestartWait - m_nCountdown < READY_POLL_MIN_WAIT)
        return;
    const std::vector<uint8_t> frame = routeFrame(versionReadPayload());
    const int answerLength = versionAnswerLength(m_nDeviceInterfaceSize);
    KWOCExpectedResponse response;
    response.setExactLength(uint32_t(answerLength));
    bool error = true;
    KWOCRSCommand command(frame.data(), uint32_t(frame.size()), uint32_t(answerLength), &response, 1, &error);
    if (error)
        return;
    command.m_Tag = READY_POLL_TAG + m_nState;
    command.m_AnswerTimeoutMs = shortAnswerTimeout(m_nBaudRate, m_nDeviceInterfaceSize);
    // Written within its time-out and answered within another, or handed
    // back: settled by then whatever becomes of its hand-back.
    m_nPollQuietUntil = steadyNowNs() + msToNs(2 * int64_t(command.m_AnswerTimeoutMs) + POLL_ANSWER_GAP_MS);
    m_bPollInFlight = true;
    // A poll that cannot be queued is simply not sent; the wait goes on.
    if (queueCommand(command, false) < 0)
        m_bPollInFlight = false;
}

void KWOCFwUpgraderRS485::handlePollAnswer(const KWOCRSCommand& command)
{
    const int32_t waitState = command.m_Tag - READY_POLL_TAG;
    const uint32_t length = std::min<uint32_t>(command.m_ResponseLength, uint32_t(command.m_pResponse.size()));
    const uint8_t* d = command.m_pResponse.data();
    uint32_t position = 0;
    uint32_t payloadLength = 0;
    KWOSDeviceReading reading;
    // Whatever else came (nothing, a broken answer, another version) tells
    // nothing: the wait goes on as if no poll had been sent.
    const bool ready = length > 0 &&
                       !answerFailure(d, length, command.m_MatchedResponse, uint8_t(m_nDeviceAdd[0]), position,
                                      payloadLength) &&
                       versionReading(d + position, payloadLength, reading) && readyAfterWait(waitState, reading);
    m_nPollQuietUntil = ready ? 0 : steadyNowNs() + msToNs(POLL_ANSWER_GAP_MS);
    if (command.m_bLineLost)
        m_bPollsStopped = true; // the read after the wait finds the line as it is
    bool endWait = false;
    {
        std::lock_guard<std::mutex> guard(m_EngineLock);
        if (ready && !m_bRunEnded && m_nState == waitState) {
            m_bReadySeen = true;
            endWait = true;
        }
    }
    m_bPollInFlight = false;
    // The wait ends on the UI thread, as its countdown would end it.
    if (endWait)
        m_pStateTimer->start(0, true);
}

void KWOCFwUpgraderRS485::uploadFirstImage(bool direct)
{
    message(UPLOADING, direct);
    // Stored before the first block goes out: its answer finds the state
    // that handles it.
    m_nState = STATE_UPLOADING;
    if (!startLoadBinFile(direct))
        failStep(BIN_FILE_UPLOAD_ERROR, direct, KWOERunFailure::FileRefused);
}

void KWOCFwUpgraderRS485::stateManagement(bool direct)
{
    switch (m_nState.load()) {
    case STATE_START:
        m_nState = STATE_CHECK_DEVICE;
        message("Check actual firmware version on device.", direct);
        if (!getVersionType())
            failStep(GET_VERSION_TYPE_FAILED, direct, KWOERunFailure::Internal);
        break;
    case STATE_CHECK_DEVICE: {
        announceDevice(direct);
        const int result = testVersionAndType(direct);
        if (result == 0) {
            // The judgement noted which rule refused the device.
            failStep("Device type or version error.", direct, KWOERunFailure::Internal);
        } else if ((result == 1 || result == 2) && m_EventCallback->isCheckDeviceOnly()) {
            checkDone(direct);
        } else if (result == 2) {
            message("Put device in firmware upgrade mode.", direct);
            if (putDeviceInLittleMode(direct))
                startWait(STATE_WAIT_UPGRADE_MODE);
            else
                failStep("Put device in firmware upgrade mode error !", direct, KWOERunFailure::Internal);
        } else if (result == 1) {
            uploadFirstImage(direct);
        } else {
            failStep("Error when testing Firmware version.", direct, KWOERunFailure::Internal);
        }
        break;
    }
    case STATE_WAIT_UPGRADE_MODE: countdown(STATE_READ_UPGRADE_MODE, direct); break;
    case STATE_READ_UPGRADE_MODE:
        m_nState = STATE_CHECK_UPGRADE_MODE;
        if (!getVersionType())
            failStep(GET_VERSION_TYPE_FAILED, direct, KWOERunFailure::Internal);
        break;
    case STATE_CHECK_UPGRADE_MODE:
        announceDevice(direct);
        if (testVersionAndType(direct) == 1) {
            uploadFirstImage(direct);
        } else {
            // Whatever the judgement noted, the device is not where the
            // mode entry should have taken it.
            m_RunFailure = KWOERunFailure::UpgradeModeFailed;
            failStep("Failed to put device in firmware upgrade mode.", direct, KWOERunFailure::UpgradeModeFailed);
        }
        break;
    case STATE_UPLOADING:
    case STATE_UPLOADING_2: {
        if (!m_bUploadComplete)
            break;
        const bool second = m_nState == STATE_UPLOADING_2;
        message(second ? "Bin file 2 uploaded successfully." : "Bin file uploaded successfully.", direct);
        progress(100, direct);
        message(second ? "Starting firmware 2 upload verification." : "Starting firmware upload verification.", direct);
        m_nState = second ? STATE_VERIFYING_2 : STATE_VERIFYING;
        if (!startVerifyBinFile(direct))
            failStep(second ? "Upload 2 verification error !" : "Upload verification error !", direct,
                     KWOERunFailure::Internal);
        break;
    }
    case STATE_VERIFYING:
    case STATE_VERIFYING_2: {
        if (m_pFatBuffer)
            break;
        const bool second = m_nState == STATE_VERIFYING_2;
        message(second ? "Upload 2 verification successfull." : "Upload verification successfull.", direct);
        progress(100, direct);
        if (startDeviceFlashing(direct, second ? 2 : 1)) {
            const int32_t wait = second ? STATE_WAIT_FLASHING_2 : STATE_WAIT_FLASHING;
            m_nState = wait;
            message(FLASHING, direct);
            startWait(wait);
        } else {
            failStep(second ? "Error while start flashing 2 on device !" : "Error while start flashing on device !",
                     direct, KWOERunFailure::Internal);
        }
        break;
    }
    case STATE_WAIT_FLASHING: countdown(STATE_READ_NEW_VERSION, direct); break;
    case STATE_READ_NEW_VERSION:
        m_nState = STATE_CHECK_NEW_VERSION;
        message("Read new firmware version.", direct);
        // Without the read no answer would ever move the run on.
        if (!getVersionType())
            failStep(GET_VERSION_TYPE_FAILED, direct, KWOERunFailure::Internal);
        break;
    case STATE_CHECK_NEW_VERSION:
        displayVersion(direct);
        if (!testUpgradedVersion(direct)) {
            failVersion("Version error after upgrade.", direct);
        } else if (m_nRunningCode == 1) {
            message("Uploading bin file 2...", direct);
            m_nState = STATE_UPLOADING_2;
            if (!startSecondImage(direct))
                failStep("Bin file 2 upload error !", direct, KWOERunFailure::Internal);
        } else {
            m_nState = STATE_IDLE;
            finishRun(EVENT_FINISHED, direct);
        }
        break;
    case STATE_WAIT_FLASHING_2: countdown(STATE_READ_NEW_VERSION_2, direct); break;
    case STATE_READ_NEW_VERSION_2:
        m_nState = STATE_CHECK_NEW_VERSION_2;
        message("Read firmware 2 version.", direct);
        if (!getVersionType())
            failStep(GET_VERSION_TYPE_FAILED, direct, KWOERunFailure::Internal);
        break;
    case STATE_CHECK_NEW_VERSION_2:
        displayVersion(direct);
        if (testUpgradedVersion(direct)) {
            m_nState = STATE_IDLE;
            finishRun(EVENT_FINISHED, direct);
        } else {
            failVersion("Version 2 error after upgrade.", direct);
        }
        break;
    case STATE_IDLE: break;
    default: reportError("State unknown\tKWOCFwUpgraderRS485::stateManagement"); break;
    }
}
