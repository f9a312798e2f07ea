// Exploding and imploding times in UTC and at fixed offsets: calendar
// arithmetic only, no system calls.
#include "time/time_calc.h"

#include <cstring>

namespace {

using kiv::kUsecPerSec;

constexpr kiv_uint64_t kMsecPerDay = 86400000;
constexpr unsigned int kDaysPer400Years = 146097;
constexpr unsigned int kDaysPer100Years = 36524;
constexpr unsigned int kDaysPer4Years = 1461;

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

// Floor division of a 32-bit value by a positive divisor. The leap-day count
// below needs it for years before 1900: division toward zero would count
// 1900 itself as a leap year whenever the year is a multiple of 4 before it.
constexpr int floor_div32(int a, int b) noexcept {
    const int q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

constexpr bool is_leap(int year) noexcept {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

struct Breakdown {
    int year;
    int mon;  // 0 to 11
    int mday;
    int hour;
    int min;
    int sec;
    int msec;
    int usec_in_sec;  // 0 to 999999, counted forward from the second
    int wday;
    int yday;
};

// t must have a FILETIME form. Counting from 1601-01-01, the first day of a
// 400-year cycle, keeps every quantity non-negative, so plain division is
// floor division. On this 32-bit target each 64-bit division is a library
// call: there are two, and the rest is 32-bit arithmetic.
inline Breakdown breakdown(kiv_time_t t) noexcept {
    const auto since1601 = static_cast<kiv_uint64_t>(t + kiv::kEpochDiffUsec);
    const kiv_uint64_t msecs = since1601 / 1000;
    const auto usec_rem = static_cast<unsigned int>(since1601 - msecs * 1000);
    const kiv_uint64_t days64 = msecs / kMsecPerDay;
    const auto msec_of_day = static_cast<unsigned int>(msecs - days64 * kMsecPerDay);
    const auto days = static_cast<unsigned int>(days64);  // below 2^24 in the FILETIME range

    Breakdown b;
    b.msec = static_cast<int>(msec_of_day % 1000);
    b.usec_in_sec = b.msec * 1000 + static_cast<int>(usec_rem);
    const unsigned int sod = msec_of_day / 1000;
    b.sec = static_cast<int>(sod % 60);
    b.min = static_cast<int>(sod / 60 % 60);
    b.hour = static_cast<int>(sod / 3600);
    // 1601-01-01 was a Monday.
    b.wday = static_cast<int>((days + 1) % 7);

    unsigned int d = days;
    const unsigned int n400 = d / kDaysPer400Years;
    d %= kDaysPer400Years;
    unsigned int n100 = d / kDaysPer100Years;
    if (n100 == 4) {  // the last day of a 400-year cycle
        n100 = 3;
    }
    d -= n100 * kDaysPer100Years;
    const unsigned int n4 = d / kDaysPer4Years;
    d %= kDaysPer4Years;
    unsigned int n1 = d / 365;
    if (n1 == 4) {  // the leap day ending a 4-year cycle
        n1 = 3;
    }
    d -= n1 * 365;

    b.year = static_cast<int>(1601 + 400 * n400 + 100 * n100 + 4 * n4 + n1);
    b.yday = static_cast<int>(d);
    const int *before = kDaysBefore[is_leap(b.year) ? 1 : 0];
    // Every month has at least 28 days, so yday / 32 is the month or the one
    // before it.
    int mon = b.yday / 32;
    if (b.yday >= before[mon + 1]) {
        ++mon;
    }
    b.mon = mon;
    b.mday = b.yday - before[mon] + 1;
    return b;
}

}  // namespace

namespace kiv {

CivilTime civil_from_time(kiv_time_t t) noexcept {
    const Breakdown b = breakdown(t);
    return CivilTime{b.year, b.mon + 1, b.wday, b.mday, b.hour, b.min, b.sec, b.msec};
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
    const Breakdown b = breakdown(t);
    // The signed remainder of t, as t % 1000000 would give it.
    result->tm_usec = t >= 0 || b.usec_in_sec == 0 ? b.usec_in_sec : b.usec_in_sec - 1000000;
    result->tm_sec = b.sec;
    result->tm_min = b.min;
    result->tm_hour = b.hour;
    result->tm_mday = b.mday;
    result->tm_mon = b.mon;
    result->tm_year = b.year - 1900;
    result->tm_wday = b.wday;
    result->tm_yday = b.yday;
    result->tm_isdst = 0;
    result->tm_gmtoff = 0;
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
    // A year this far back is long before the epoch, whatever the other
    // fields carry; excluding it lets the year taken from 1 March stay in 32
    // bits, where its divisions are cheap.
    if (input->tm_year == INT32_MIN) {
        return KIV_EBADDATE;
    }
    const int year = input->tm_year - (input->tm_mon < 2 ? 1 : 0);
    // From here on nothing can overflow 64 bits until the final scaling to
    // microseconds, which is checked.
    const int centuries = floor_div32(year, 100);
    kiv_int64_t days = static_cast<kiv_int64_t>(year) * 365 +
                       (floor_div32(year, 4) - centuries + floor_div32(centuries + 3, 4));
    days += kDaysFromMarch[input->tm_mon] + static_cast<kiv_int64_t>(input->tm_mday) - 1;
    days -= kImplodeEpochDays;
    const kiv_int64_t secs = ((days * 24 + input->tm_hour) * 60 + input->tm_min) * 60 + input->tm_sec;
    if (secs < 0 || secs > INT64_MAX / kUsecPerSec) {
        return KIV_EBADDATE;
    }
    kiv_time_t usecs;
    if (__builtin_add_overflow(secs * kUsecPerSec, static_cast<kiv_int64_t>(input->tm_usec), &usecs)) {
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
