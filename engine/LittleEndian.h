#pragma once
// The engine's one reader of little-endian words: the firmware headers, the
// image headers and the device's registers all store them this way.
#include <cstdint>

inline uint32_t readLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
