#pragma once
// SHA-256, from the system's own library (nettle on POSIX, bcrypt on Windows).
#include <array>
#include <cstdint>
#include <span>

namespace platform {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);

} // namespace platform
