/*
 * Gives byte sizes as signed 64-bit constants, so 4096 * MiB does not overflow.
 */
#pragma once
#include <cstdint>

namespace Merrowgate::Testing {

inline constexpr std::int64_t KiB = 1024;
inline constexpr std::int64_t MiB = 1024 * KiB;

} // namespace Merrowgate::Testing
