// The FILETIME form of a time, for the time functions and for file times.
#pragma once

#include "internal/win.h"
#include "time/time_calc.h"

namespace kiv {

inline kiv_time_t FileTimeToKivTime(const FILETIME &ft) noexcept {
    return filetime_to_time((static_cast<kiv_uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// false, *ft untouched, when t has no FILETIME form (before 1601 or beyond
// the signed 64-bit count of 100 ns units).
inline bool KivTimeToFileTime(FILETIME *ft, kiv_time_t t) noexcept {
    kiv_uint64_t count;
    if (!time_to_filetime(t, &count)) {
        return false;
    }
    ft->dwLowDateTime = static_cast<DWORD>(count);
    ft->dwHighDateTime = static_cast<DWORD>(count >> 32);
    return true;
}

}  // namespace kiv
