/*
 * Turns version words into text. A plain word splits into a 16-bit major and minor, a device that
 * reports hardware has its words read as byte fields, and a little-code version can show an "L "
 * mark. versionDisplayText joins firmware and hardware, using "NA" when the device reports no
 * hardware.
 */
#include "engine/VersionText.h"

namespace {

std::string pairText(int32_t major, int32_t minor)
{
    return std::to_string(major) + "." + std::to_string(minor);
}

} // namespace

std::string versionWordText(int32_t word)
{
    return pairText(word >> 16, word & 0xFFFF);
}

std::string unmarkedVersionText(int32_t word)
{
    return versionWordText(word & ~LITTLE_CODE_BIT);
}

std::string hardwareVersionText(int32_t hardware)
{
    if (hardware <= 0)
        return {};
    // Hardware 0x00020001 gives "2.1"; byte 1 is ignored.
    return pairText((hardware >> 16) & 0xFF, hardware & 0xFF);
}

std::string firmwareVersionText(int32_t firmware, int32_t hardware, LittleCodeMark mark)
{
    if (hardware <= 0)
        return mark == LittleCodeMark::Shown ? versionWordText(firmware) : unmarkedVersionText(firmware);
    const bool marked = mark == LittleCodeMark::Shown && (firmware & LITTLE_CODE_BIT);
    // Firmware 0x00030085 with a hardware version gives "L 3.5": the major is byte 2, the minor is
    // the low 7 bits, and bit 7 adds the mark.
    return (marked ? "L " : "") + pairText((firmware >> 16) & 0xFF, firmware & 0x7F);
}

std::string versionDisplayText(int32_t firmware, int32_t hardware)
{
    const std::string shownHardware = hardware <= 0 ? "NA" : hardwareVersionText(hardware);
    return firmwareVersionText(firmware, hardware, LittleCodeMark::Shown) + " / " + shownHardware;
}
