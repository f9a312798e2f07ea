// Calendar arithmetic shared by the time functions and by file times. Pure
// logic: no system calls, so it builds and tests natively as well.
#pragma once

#include <cstdint>

#include "kiv_time.h"

namespace kiv {

inline constexpr kiv_int64_t kUsecPerSec = 1000000;
// Microseconds from 1601-01-01 (the FILETIME epoch) to 1970-01-01.
inline constexpr kiv_int64_t kEpochDiffUsec = 11644473600000000LL;
// The system's SYSTEMTIME conversion accepts FILETIME counts up to the
// largest signed 64-bit value (in the year 30828); a time has a FILETIME
// form when (t + kEpochDiffUsec) * 10 lies in 0 .. INT64_MAX.
inline constexpr kiv_int64_t kMinFileTimeUsec = -kEpochDiffUsec;
inline constexpr kiv_int64_t kMaxFileTimeUsec = INT64_MAX / 10 - kEpochDiffUsec;

inline constexpr bool has_filetime_form(kiv_time_t t) noexcept {
    return t >= kMinFileTimeUsec && t <= kMaxFileTimeUsec;
}

// A FILETIME count (read as signed, in 100 ns units) to a kiv_time_t; the
// division drops the sub-microsecond part toward zero.
inline constexpr kiv_time_t filetime_to_time(kiv_uint64_t ft) noexcept {
    return static_cast<kiv_int64_t>(ft) / 10 - kEpochDiffUsec;
}

// The FILETIME count of t; false, *ft untouched, when t has no FILETIME form.
inline constexpr bool time_to_filetime(kiv_time_t t, kiv_uint64_t *ft) noexcept {
    if (!has_filetime_form(t)) {
        return false;
    }
    *ft = static_cast<kiv_uint64_t>(t + kEpochDiffUsec) * 10;
    return true;
}

// The fields of a SYSTEMTIME, without the record itself.
struct CivilTime {
    int year;   // full year
    int month;  // 1 to 12
    int wday;   // 0 (Sunday) to 6
    int day;    // 1 to 31
    int hour;
    int minute;
    int second;
    int msec;
};

// Breaks t down in UTC to millisecond precision, exactly as the system's
// FILETIME to SYSTEMTIME conversion does. t must have a FILETIME form.
CivilTime civil_from_time(kiv_time_t t) noexcept;

// The exploded form of SYSTEMTIME fields: tm_usec = msec * 1000, tm_yday
// from the month and day, tm_isdst and tm_gmtoff 0. false, with the record
// zeroed, when the month is not 1 to 12.
bool exp_from_civil(kiv_time_exp_t *result, const CivilTime &c) noexcept;

// Explodes t in UTC with exact microseconds (tm_usec = t % 1000000, keeping
// the sign). false, with the record zeroed, when t has no FILETIME form.
bool explode_utc(kiv_time_exp_t *result, kiv_time_t t) noexcept;

// Floor division, for offsets of times before the epoch.
inline constexpr kiv_int64_t floor_div(kiv_int64_t a, kiv_int64_t b) noexcept {
    const kiv_int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace kiv
