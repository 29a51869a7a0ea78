#pragma once
// How version words are shown: one formatter for the engine's events, the
// window's file labels and the command line's reports.
#include <cstdint>
#include <string>

// Bit 7 of a version's minor byte: set in little-code versions.
constexpr int32_t LITTLE_CODE_BIT = 0x80;

// Whether a device's firmware text carries the little-code mark.
enum class LittleCodeMark { Shown, LeftOut };

// A version word as major "." minor (major = word >> 16, minor = low 16
// bits): device types, file versions and hardware limits.
std::string versionWordText(int32_t word);
// The same with the little-code mark left out of the minor.
std::string unmarkedVersionText(int32_t word);
// A device's hardware word as "M.m" (bytes 2 and 0); empty when the device
// reports none (0 or less).
std::string hardwareVersionText(int32_t hardware);
// A device's firmware word. Without a hardware version the register held
// one word, shown whole (Shown) or without the mark (LeftOut). With one it
// held bytes: major is byte 2, minor byte 0 without the mark, and Shown puts
// "L " before a little-code version.
std::string firmwareVersionText(int32_t firmware, int32_t hardware, LittleCodeMark mark);
// "firmware / hardware", "NA" for a device without a hardware version: what
// EVENT_DEVICE_VERSION carries.
std::string versionDisplayText(int32_t firmware, int32_t hardware);
