// Whether the loaded file may go to the device read, and whether the device
// runs the file's version after a flashing.
#include "engine/Fwupgraderrs485.h"

#include "diagnostics/Globalfunctions.h"
#include "engine/VersionText.h"

namespace {

// Suffix added to the refusal texts logged from this file.
const std::string TEST_VERSION_AND_TYPE = "\tKWOCFwUpgraderRS485::testVersionAndType";
constexpr const char* UNKNOWN_FORMAT = "Unknown file format !";
constexpr const char* NO_DOWNGRADE = "You cannot downgrade to this version !";

// Compares only the high 16 bits, so 0x00030005 and 0x00030002 share a major.
bool sameMajor(int32_t a, int32_t b)
{
    return (a >> 16) == (b >> 16);
}

// Clears the little-code mark so that versions from the two sections compare as plain numbers.
int32_t withoutLittleBit(int32_t version)
{
    return version & ~LITTLE_CODE_BIT;
}

std::string olderVersionText(int32_t minimum)
{
    return "Older version not valid. Actual firmware of the device must be at least " + versionWordText(minimum) +
           " to be upgraded with this file !";
}

} // namespace

// Sends one read of the device type and firmware version registers. The expected answer length
// depends on m_nDeviceInterfaceSize.
bool KWOCFwUpgraderRS485::getVersionType()
{
    if (!sendRequest(versionReadPayload(), {REG_DEVICE_TYPE, REG_FIRMWARE_VERSION},
                     versionAnswerLength(m_nDeviceInterfaceSize))) {
        reportError("sendData failed\tKWOCFwUpgraderRS485::getVersionType");
        return false;
    }
    return true;
}

// Records the cause, shows the text, logs it with the suffix, and returns the text unchanged.
std::string KWOCFwUpgraderRS485::refusal(const std::string& text, bool direct, KWOERunFailure cause)
{
    noteFailure(cause);
    message(text, direct);
    reportError(text + TEST_VERSION_AND_TYPE);
    return text;
}

// When no confirmation is configured, a downgrade passes silently. Otherwise a "no" answer, or no
// UiBridge at all, refuses it with DowngradeRefused.
bool KWOCFwUpgraderRS485::acceptDowngrade()
{
    if (!m_bConfirmDowngrade)
        return true;
    platform::UiBridge* ui = platform::UiBridge::current();
    if (ui && ui->askYesNo("You are downgrading ! Continue?", "Warning"))
        return true;
    noteFailure(KWOERunFailure::DowngradeRefused);
    return false;
}

// Changes no state and returns a verdict. result is 0 for a refusal with its text and cause, 1 to
// proceed with a single image or a running little code, and 2 when the big code runs. runningCode
// is 0 for a single image, 1 when the little code runs and 2 when the big code runs.
KWOSVersionVerdict KWOCFwUpgraderRS485::judgeVersionAndType(const KWOSDeviceReading& reading) const
{
    KWOSVersionVerdict verdict;
    const auto refuse = [&verdict](std::string text, KWOERunFailure cause) {
        verdict.result = 0;
        verdict.refusal = std::move(text);
        verdict.cause = cause;
        return verdict;
    };
    const KWOSBinFileDescription& f = m_File;
    int32_t type = 0, minHardware = -1, maxHardware = -1;
    switch (f.m_nFileFormat) {
    case FORMAT_LEGACY:
    case FORMAT_32BITS:
        verdict.runningCode = 0;
        type = f.m_nFileDeviceType;
        minHardware = f.m_nFileMinHardware;
        maxHardware = f.m_nFileMaxHardware;
        break;
    case FORMAT_SECTIONS: {
        // The little-code mark in the device's version decides whose type and hardware limits
        // apply: the little section's when it is set, the big section's otherwise.
        verdict.runningCode = (reading.firmwareVersion & LITTLE_CODE_BIT) ? 1 : 2;
        const int section = verdict.runningCode == 1 ? SECTION_LT : SECTION_BG;
        type = f.m_nSectionDeviceType[section];
        minHardware = f.m_nSectionMinHardware[section];
        maxHardware = f.m_nSectionMaxHardware[section];
        break;
    }
    default: return refuse(UNKNOWN_FORMAT, KWOERunFailure::FileRefused);
    }
    const int32_t hardware = reading.hardwareVersion;
    if (type != reading.deviceType)
        return refuse("Type mismatch. This firmware file is not for this device !", KWOERunFailure::TypeMismatch);
    // A −1 on either side skips the hardware bound. For sections files the bounds always come from
    // the header bytes.
    if (hardware != -1 && minHardware != -1 && hardware < minHardware)
        return refuse("Older hardware version not valid. Actual hadware of the device must be at least " +
                          versionWordText(minHardware) + " to be upgraded with this file !",
                      KWOERunFailure::HardwareMismatch);
    if (maxHardware != -1 && hardware != -1 && hardware > maxHardware)
        return refuse("This firmware is not compatible with your hardware version.\r\n"
                      "The hardware version must be less or equal than " +
                          versionWordText(maxHardware) + " to be upgraded with this file !",
                      KWOERunFailure::HardwareMismatch);
    int32_t deviceVersion = reading.firmwareVersion;
    int32_t fileVersion = f.m_nFileVersion;
    int32_t minimum = f.m_nFileMinVersion;
    // In a sections file the little version, mark cleared, must equal the big section's minimum.
    // The comparison uses the device version without its mark, the little section's minimum, and
    // the version of whichever code is running.
    if (verdict.runningCode != 0) {
        const int32_t ltVersion = withoutLittleBit(f.m_nSectionVersion[SECTION_LT]);
        if (ltVersion != f.m_nSectionMinVersion[SECTION_BG])
            return refuse("File Little code version does not match Big code minimum version",
                          KWOERunFailure::FileRefused);
        deviceVersion = withoutLittleBit(reading.firmwareVersion);
        minimum = withoutLittleBit(f.m_nSectionMinVersion[SECTION_LT]);
        fileVersion = verdict.runningCode == 2 ? f.m_nSectionVersion[SECTION_BG] : ltVersion;
    }
    // The minimum is checked first. A downgrade is refused only across majors: device 2.5 against
    // file 2.3 passes and is flagged as a downgrade, while device 3.0 against file 2.9 is refused.
    if (deviceVersion < minimum)
        return refuse(olderVersionText(minimum), KWOERunFailure::VersionTooOld);
    if (deviceVersion > fileVersion && !sameMajor(deviceVersion, fileVersion))
        return refuse(NO_DOWNGRADE, KWOERunFailure::DowngradeRefused);
    verdict.result = verdict.runningCode == 2 ? 2 : 1;
    verdict.downgrade = deviceVersion > fileVersion;
    return verdict;
}

// A check-only run with no file returns 1 without judging anything. The running code is stored
// before any refusal, so later steps see it either way.
int KWOCFwUpgraderRS485::testVersionAndType(bool direct)
{
    const bool fileLoaded = m_pBinFile && !m_pBinFile->empty();
    if (m_EventCallback->isCheckDeviceOnly() && !fileLoaded)
        return 1;
    const KWOSVersionVerdict verdict = judgeVersionAndType({m_nDeviceType, m_nFirmwareVersion, m_nHardwareVersion});
    if (verdict.runningCode >= 0)
        m_nRunningCode = verdict.runningCode;
    if (verdict.result == 0) {
        refusal(verdict.refusal, direct, verdict.cause);
        return 0;
    }
    if (verdict.downgrade)
        return acceptDowngrade() ? verdict.result : 0;
    return verdict.result;
}

// Single-image files compare whole words. For sections the mark sets runningCode, which the caller
// receives, and the versions of the running section are compared without the mark.
bool KWOCFwUpgraderRS485::upgradedVersionMatches(const KWOSDeviceReading& reading, int32_t checkState,
                                                 int32_t& runningCode) const
{
    switch (m_File.m_nFileFormat) {
    case FORMAT_LEGACY:
    case FORMAT_32BITS: return reading.firmwareVersion == m_File.m_nFileVersion;
    case FORMAT_SECTIONS: {
        runningCode = (reading.firmwareVersion & LITTLE_CODE_BIT) ? 1 : 2;
        const int section = runningCode == 1 ? SECTION_LT : SECTION_BG;
        // After the big code was flashed, a device still in its little code
        // has not taken it.
        if (checkState == STATE_CHECK_NEW_VERSION_2 && runningCode != 2)
            return false;
        return withoutLittleBit(reading.firmwareVersion) == withoutLittleBit(m_File.m_nSectionVersion[section]);
    }
    default: return false;
    }
}

// Decides from a polled reading whether a wait can end before it times out.
bool KWOCFwUpgraderRS485::readyAfterWait(int32_t waitState, const KWOSDeviceReading& reading) const
{
    int32_t runningCode = 0;
    switch (waitState) {
    // A downgrade counts: the question after the wait decides it, as without polls.
    case STATE_WAIT_UPGRADE_MODE: return judgeVersionAndType(reading).result == 1;
    case STATE_WAIT_FLASHING: return upgradedVersionMatches(reading, STATE_CHECK_NEW_VERSION, runningCode);
    case STATE_WAIT_FLASHING_2: return upgradedVersionMatches(reading, STATE_CHECK_NEW_VERSION_2, runningCode);
    default: return false;
    }
}

// An unknown format is refused before any comparison. m_nRunningCode takes the reading's value
// even when the versions differ.
bool KWOCFwUpgraderRS485::testUpgradedVersion(bool direct)
{
    const int32_t format = m_File.m_nFileFormat;
    if (format != FORMAT_LEGACY && format != FORMAT_32BITS && format != FORMAT_SECTIONS) {
        message(UNKNOWN_FORMAT, direct);
        reportError(UNKNOWN_FORMAT + TEST_VERSION_AND_TYPE);
        return false;
    }
    int32_t runningCode = m_nRunningCode;
    const bool equal = upgradedVersionMatches({m_nDeviceType, m_nFirmwareVersion, m_nHardwareVersion}, m_nState,
                                              runningCode);
    m_nRunningCode = runningCode;
    if (!equal) {
        // The state machine's own line and the run's one EVENT_FAILED follow.
        reportError("Device version not equal to the file version.");
        message("Device version not equal to the file version.", direct);
    }
    return equal;
}
