// The current time, local time, the Windows native time forms, sleeping and
// the timer resolution.
#include <cstdint>
#include <cstring>

#include "internal/error.h"
#include "internal/failure.h"
#include "internal/lateload.h"
#include "internal/wait_time.h"
#include "internal/win.h"
#include "memory/cleanup.h"
#include "time/filetime.h"

namespace {

using kiv::kUsecPerSec;

// The system's time-zone record, read once per process and never refreshed:
// a change of the system's zone afterwards is not seen.
struct LocalTimezone {
    TIME_ZONE_INFORMATION tz;
    DWORD result;
};
LocalTimezone local_tz;
INIT_ONCE local_tz_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK fill_local_timezone(PINIT_ONCE, PVOID, PVOID *) {
    local_tz.result = GetTimeZoneInformation(&local_tz.tz);
    if (local_tz.result == TIME_ZONE_ID_INVALID) {
        // An unreadable zone is taken as UTC rather than left undefined.
        std::memset(&local_tz.tz, 0, sizeof(local_tz.tz));
    }
    return TRUE;
}

const TIME_ZONE_INFORMATION *get_local_timezone() noexcept {
    InitOnceExecuteOnce(&local_tz_once, fill_local_timezone, nullptr, nullptr);
    return &local_tz.tz;
}

kiv::CivilTime civil_from_systemtime(const SYSTEMTIME &st) noexcept {
    return kiv::CivilTime{st.wYear, st.wMonth,  st.wDayOfWeek, st.wDay,
                          st.wHour, st.wMinute, st.wSecond,    st.wMilliseconds};
}

SYSTEMTIME systemtime_from_civil(const kiv::CivilTime &c) noexcept {
    SYSTEMTIME st;
    st.wYear = static_cast<WORD>(c.year);
    st.wMonth = static_cast<WORD>(c.month);
    st.wDayOfWeek = static_cast<WORD>(c.wday);
    st.wDay = static_cast<WORD>(c.day);
    st.wHour = static_cast<WORD>(c.hour);
    st.wMinute = static_cast<WORD>(c.minute);
    st.wSecond = static_cast<WORD>(c.second);
    st.wMilliseconds = static_cast<WORD>(c.msec);
    return st;
}

constexpr ULONG kHiresResolution = 10000;  // 1 ms in 100 ns units

kiv_status_t clock_restore(void *data) {
    ULONG actual;
    kiv::kiv_winapi_NtSetTimerResolution(static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(data)), FALSE,
                                         &actual);
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_time_t) kiv_time_now(void) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return kiv::FileTimeToKivTime(ft);
}

KIV_DECLARE(kiv_status_t) kiv_time_exp_lt(kiv_time_exp_t *result, kiv_time_t input) {
    if (!kiv::has_filetime_form(input)) {
        std::memset(result, 0, sizeof(*result));
        return KIV_EBADDATE;
    }
    const TIME_ZONE_INFORMATION *tz = get_local_timezone();
    const SYSTEMTIME utc = systemtime_from_civil(kiv::civil_from_time(input));
    SYSTEMTIME local;
    FILETIME local_ft;
    // Near the ends of the FILETIME range the local time may fall outside it;
    // the system then refuses, and the record must not be left undefined.
    if (!SystemTimeToTzSpecificLocalTime(tz, &utc, &local) || !SystemTimeToFileTime(&local, &local_ft)) {
        const kiv_status_t rv = kiv::os_failure();
        std::memset(result, 0, sizeof(*result));
        return rv;
    }
    if (!kiv::exp_from_civil(result, civil_from_systemtime(local))) {
        return KIV_EBADDATE;
    }
    result->tm_usec = static_cast<kiv_int32_t>(input % kUsecPerSec);

    // The local time has millisecond precision; comparing whole seconds with
    // floor division gives the exact offset for times before the epoch too,
    // where division toward zero would be one second off.
    const kiv_time_t local_time = kiv::FileTimeToKivTime(local_ft);
    result->tm_gmtoff = static_cast<kiv_int32_t>(kiv::floor_div(local_time, kUsecPerSec) -
                                                 kiv::floor_div(input, kUsecPerSec));
    // Whole hours by which the offset in force exceeds the zone's standard
    // offset: 1 in ordinary daylight time, 2 in double daylight time.
    result->tm_isdst = result->tm_gmtoff / 3600 - (-(tz->Bias + tz->StandardBias)) / 60;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_os_imp_time_get(kiv_os_imp_time_t **ostime, kiv_time_t *kivtime) {
    if (!kiv::KivTimeToFileTime(*ostime, *kivtime)) {
        std::memset(*ostime, 0, sizeof(FILETIME));
        return KIV_EBADDATE;
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_os_exp_time_get(kiv_os_exp_time_t **ostime, kiv_time_exp_t *kivexptime) {
    SYSTEMTIME *st = *ostime;
    st->wYear = static_cast<WORD>(kivexptime->tm_year + 1900);
    st->wMonth = static_cast<WORD>(kivexptime->tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(kivexptime->tm_wday);
    st->wDay = static_cast<WORD>(kivexptime->tm_mday);
    st->wHour = static_cast<WORD>(kivexptime->tm_hour);
    st->wMinute = static_cast<WORD>(kivexptime->tm_min);
    st->wSecond = static_cast<WORD>(kivexptime->tm_sec);
    st->wMilliseconds = static_cast<WORD>(kivexptime->tm_usec / 1000);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_os_imp_time_put(kiv_time_t *kivtime, kiv_os_imp_time_t **ostime, kiv_pool_t *) {
    *kivtime = kiv::FileTimeToKivTime(**ostime);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_os_exp_time_put(kiv_time_exp_t *kivtime, kiv_os_exp_time_t **ostime, kiv_pool_t *) {
    return kiv::exp_from_civil(kivtime, civil_from_systemtime(**ostime)) ? KIV_SUCCESS : KIV_EBADDATE;
}

KIV_DECLARE(void) kiv_sleep(kiv_interval_time_t t) {
    // A negative interval must not become a huge or INFINITE wait, and one
    // too long for a DWORD is capped just below INFINITE instead of wrapping.
    Sleep(kiv::wait_ms_from_us(t));
}

KIV_DECLARE(void) kiv_time_clock_hires(kiv_pool_t *p) {
    // The restoring cleanup is recorded first: a finer resolution that no
    // clear would ever give back costs the whole system power until this
    // process ends. Without room for it nothing is asked, and, since nothing
    // can be returned here, the pool's abort function is told.
    const auto *key = reinterpret_cast<const void *>(std::uintptr_t{kHiresResolution});
    if (kiv::cleanup_register(p, key, clock_restore, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        kiv::report_nomem(p);
        return;
    }
    ULONG actual;
    if (kiv::kiv_winapi_NtSetTimerResolution(kHiresResolution, TRUE, &actual) != 0) {
        kiv_pool_cleanup_kill(p, key, clock_restore);
    }
}

}  // extern "C"
