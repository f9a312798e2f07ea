// Conversion of a caller's time limit in microseconds into the millisecond
// count of a Windows wait or Sleep: the one clamp that every timed call of
// the library goes through. Pure arithmetic, no system calls.
#pragma once

#include "kiv_general.h"

namespace kiv {

// The longest finite wait: one below INFINITE (0xFFFFFFFF), which would turn
// a very long but finite time limit into none at all.
inline constexpr kiv_uint32_t kLongestFiniteWaitMs = 0xFFFFFFFEu;

// Whole milliseconds, rounded down as a signed division does; a negative
// limit waits not at all and one beyond the 32-bit range is clamped rather
// than truncated to its low bits.
constexpr kiv_uint32_t wait_ms_from_us(kiv_int64_t us) noexcept {
    const kiv_int64_t ms = us / 1000;
    if (ms <= 0) {
        return 0;
    }
    if (ms > kiv_int64_t{kLongestFiniteWaitMs}) {
        return kLongestFiniteWaitMs;
    }
    return static_cast<kiv_uint32_t>(ms);
}

}  // namespace kiv
