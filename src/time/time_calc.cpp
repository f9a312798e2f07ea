// Exploding and imploding times in UTC and at fixed offsets: calendar
// arithmetic only, no system calls.
#include "time/time_calc.h"

#include <cstring>

namespace {

using kiv::kUsecPerSec;

constexpr kiv_int64_t kSecPerDay = 86400;
constexpr kiv_int64_t kDaysPer400Years = 146097;
constexpr kiv_int64_t kDaysPer100Years = 36524;
constexpr kiv_int64_t kDaysPer4Years = 1461;

// Days before the first of each month, and a thirteenth entry for the length
// of the year; the second row is for leap years.
constexpr int kDaysBefore[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Days from 1 March to the first of each month, January first: the implode
// formula counts years from 1 March so that the leap day ends the year.
constexpr int kDaysFromMarch[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};

// Days from 1 March 1900 to 1 January 1970.
constexpr kiv_int64_t kImplodeEpochDays = 25508;

constexpr bool is_leap(kiv_int64_t year) noexcept {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

}  // namespace

namespace kiv {

CivilTime civil_from_time(kiv_time_t t) noexcept {
    // Count from 1601-01-01, the first day of a 400-year cycle, so that every
    // quantity below is non-negative and plain division is floor division.
    const kiv_int64_t since1601 = t + kEpochDiffUsec;
    const kiv_int64_t secs = since1601 / kUsecPerSec;
    kiv_int64_t days = secs / kSecPerDay;
    const kiv_int64_t sod = secs % kSecPerDay;

    CivilTime c{};
    c.msec = static_cast<int>(since1601 / 1000 % 1000);
    c.second = static_cast<int>(sod % 60);
    c.minute = static_cast<int>(sod / 60 % 60);
    c.hour = static_cast<int>(sod / 3600);
    // 1601-01-01 was a Monday.
    c.wday = static_cast<int>((days + 1) % 7);

    const kiv_int64_t n400 = days / kDaysPer400Years;
    days %= kDaysPer400Years;
    kiv_int64_t n100 = days / kDaysPer100Years;
    if (n100 == 4) {  // the last day of a 400-year cycle
        n100 = 3;
    }
    days -= n100 * kDaysPer100Years;
    const kiv_int64_t n4 = days / kDaysPer4Years;
    days %= kDaysPer4Years;
    kiv_int64_t n1 = days / 365;
    if (n1 == 4) {  // the leap day ending a 4-year cycle
        n1 = 3;
    }
    days -= n1 * 365;

    const kiv_int64_t year = 1601 + 400 * n400 + 100 * n100 + 4 * n4 + n1;
    const int yday = static_cast<int>(days);
    const int *before = kDaysBefore[is_leap(year) ? 1 : 0];
    // Every month has at least 28 days, so yday / 32 is the month or the one
    // before it.
    int mon = yday / 32;
    if (yday >= before[mon + 1]) {
        ++mon;
    }
    c.year = static_cast<int>(year);
    c.month = mon + 1;
    c.day = yday - before[mon] + 1;
    return c;
}

bool exp_from_civil(kiv_time_exp_t *result, const CivilTime &c) noexcept {
    if (c.month < 1 || c.month > 12) {
        std::memset(result, 0, sizeof(*result));
        return false;
    }
    result->tm_usec = c.msec * 1000;
    result->tm_sec = c.second;
    result->tm_min = c.minute;
    result->tm_hour = c.hour;
    result->tm_mday = c.day;
    result->tm_mon = c.month - 1;
    result->tm_year = c.year - 1900;
    result->tm_wday = c.wday;
    // The leap day counts for the months after February only: testing the
    // day of the year instead (above 58) would give 29 February the number
    // of 1 March.
    result->tm_yday = kDaysBefore[is_leap(c.year) && result->tm_mon > 1 ? 1 : 0][result->tm_mon] + c.day - 1;
    result->tm_isdst = 0;
    result->tm_gmtoff = 0;
    return true;
}

bool explode_utc(kiv_time_exp_t *result, kiv_time_t t) noexcept {
    if (!has_filetime_form(t)) {
        std::memset(result, 0, sizeof(*result));
        return false;
    }
    exp_from_civil(result, civil_from_time(t));
    result->tm_usec = static_cast<kiv_int32_t>(t % kUsecPerSec);
    return true;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_time_ansi_put(kiv_time_t *result, kiv_int32_t input) {
    *result = static_cast<kiv_time_t>(input) * kUsecPerSec;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_time_exp_gmt(kiv_time_exp_t *result, kiv_time_t input) {
    return kiv::explode_utc(result, input) ? KIV_SUCCESS : KIV_EBADDATE;
}

KIV_DECLARE(kiv_status_t) kiv_time_exp_tz(kiv_time_exp_t *result, kiv_time_t input, kiv_int32_t offs) {
    // The offset is widened before scaling: offs * 1000000 overflows 32 bits
    // for offsets beyond about 35 minutes.
    kiv_time_t shifted;
    if (__builtin_add_overflow(input, static_cast<kiv_int64_t>(offs) * kUsecPerSec, &shifted) ||
        !kiv::explode_utc(result, shifted)) {
        std::memset(result, 0, sizeof(*result));
        return KIV_EBADDATE;
    }
    result->tm_usec = static_cast<kiv_int32_t>(input % kUsecPerSec);
    result->tm_gmtoff = offs;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_time_exp_get(kiv_time_t *result, const kiv_time_exp_t *input) {
    if (input->tm_mon < 0 || input->tm_mon > 11) {
        return KIV_EBADDATE;
    }
    // With 32-bit fields nothing below can overflow 64 bits until the final
    // scaling to microseconds, which is checked.
    kiv_int64_t year = input->tm_year;
    if (input->tm_mon < 2) {
        --year;
    }
    kiv_int64_t days = year * 365 + year / 4 - year / 100 + (year / 100 + 3) / 4;
    days += kDaysFromMarch[input->tm_mon] + static_cast<kiv_int64_t>(input->tm_mday) - 1;
    days -= kImplodeEpochDays;
    const kiv_int64_t secs = ((days * 24 + input->tm_hour) * 60 + input->tm_min) * 60 + input->tm_sec;
    if (secs < 0) {
        return KIV_EBADDATE;
    }
    kiv_time_t usecs;
    if (__builtin_mul_overflow(secs, kUsecPerSec, &usecs) ||
        __builtin_add_overflow(usecs, static_cast<kiv_int64_t>(input->tm_usec), &usecs)) {
        return KIV_EBADDATE;
    }
    *result = usecs;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_time_exp_gmt_get(kiv_time_t *result, const kiv_time_exp_t *input) {
    kiv_time_t t;
    const kiv_status_t rv = kiv_time_exp_get(&t, input);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (__builtin_sub_overflow(t, static_cast<kiv_int64_t>(input->tm_gmtoff) * kUsecPerSec, &t)) {
        return KIV_EBADDATE;
    }
    *result = t;
    return KIV_SUCCESS;
}

}  // extern "C"
