// Calendar arithmetic: exploding and imploding times in UTC and at fixed
// offsets, checked against dates computed outside the library.
#include <cstdint>
#include <cstring>
#include <random>

#include "kiv_test.h"

namespace {

// Checks the calendar conversions in both directions against one table of times and their fields,
// with UTC handled by kiv_time_exp_gmt and fixed offsets by kiv_time_exp_tz. Imploding goes back
// through kiv_time_exp_get, which takes the fields as they stand, and kiv_time_exp_gmt_get, which
// also applies the offset. Output records and times are filled with a marker before many of the
// calls, so that a field left unwritten or an output written on failure shows up. The remaining
// tests cover the ends of the FILETIME range, refused dates, fields that carry over and a seeded
// random round trip.
struct CalendarCase {
    const char *name;
    kiv_time_t t;
    int year, mon, mday, hour, min, sec, usec, wday, yday;  // year since 1900, month from 0
};

// Computed with Python's datetime (proleptic Gregorian, UTC), not with this
// library.
const CalendarCase kCalendar[] = {
    {"epoch", 0LL, 70, 0, 1, 0, 0, 0, 0, 4, 0},
    {"epoch plus 1us", 1LL, 70, 0, 1, 0, 0, 0, 1, 4, 0},
    {"leap day 2000", 951827696789012LL, 100, 1, 29, 12, 34, 56, 789012, 2, 59},
    {"day after leap day 2000", 951868800000000LL, 100, 2, 1, 0, 0, 0, 0, 3, 60},
    {"last day of leap year 2000", 978307199999999LL, 100, 11, 31, 23, 59, 59, 999999, 0, 365},
    {"2100-02-28 not leap", 4107542399000000LL, 200, 1, 28, 23, 59, 59, 0, 0, 58},
    {"2100-03-01 not leap", 4107542400000000LL, 200, 2, 1, 0, 0, 0, 0, 1, 59},
    {"2024-02-29", 1709193600000000LL, 124, 1, 29, 8, 0, 0, 0, 4, 59},
    {"2038-01-19 last 32-bit second", 2147483647000000LL, 138, 0, 19, 3, 14, 7, 0, 2, 18},
    {"2038-01-19 first second past 32 bits", 2147483648000000LL, 138, 0, 19, 3, 14, 8, 0, 2, 18},
    {"2001-09-09 one billion seconds", 1000000000000000LL, 101, 8, 9, 1, 46, 40, 0, 0, 251},
    {"before 1970: moon landing", -14182940000000LL, 69, 6, 20, 20, 17, 40, 0, 0, 200},
    {"before 1970: 1969-12-31 23:59:59", -1000000LL, 69, 11, 31, 23, 59, 59, 0, 3, 364},
    {"1900-03-01 not leap", -2203891200000000LL, 0, 2, 1, 0, 0, 0, 0, 4, 59},
    {"1900-02-28", -2203955572000000LL, 0, 1, 28, 6, 7, 8, 0, 3, 58},
    {"1700-12-31", -8488843200000000LL, -200, 11, 31, 12, 0, 0, 0, 5, 364},
    {"FILETIME epoch 1601", -11644473600000000LL, -299, 0, 1, 0, 0, 0, 0, 1, 0},
    {"year 9999 end", 253402300799999999LL, 8099, 11, 31, 23, 59, 59, 999999, 5, 364},
};

// Sets only the date and time of day. The weekday, day of the year, daylight flag and offset stay
// zero, and the implode test overwrites them with nonsense to prove they are ignored.
kiv_time_exp_t fields_of(const CalendarCase &c) {
    kiv_time_exp_t x;
    std::memset(&x, 0, sizeof(x));
    x.tm_usec = c.usec;
    x.tm_sec = c.sec;
    x.tm_min = c.min;
    x.tm_hour = c.hour;
    x.tm_mday = c.mday;
    x.tm_mon = c.mon;
    x.tm_year = c.year;
    return x;
}

// Uses EXPECT rather than ASSERT, so one bad row reports every field that differs. The daylight
// flag and offset are not in the table and are left to the caller.
void expect_fields(const kiv_time_exp_t &x, const CalendarCase &c) {
    EXPECT_EQ(x.tm_year, c.year);
    EXPECT_EQ(x.tm_mon, c.mon);
    EXPECT_EQ(x.tm_mday, c.mday);
    EXPECT_EQ(x.tm_hour, c.hour);
    EXPECT_EQ(x.tm_min, c.min);
    EXPECT_EQ(x.tm_sec, c.sec);
    EXPECT_EQ(x.tm_usec, c.usec);
    EXPECT_EQ(x.tm_wday, c.wday);
    EXPECT_EQ(x.tm_yday, c.yday);
}

// A byte comparison is valid here because the record has no padding: its eleven 32-bit fields fill
// all 44 bytes, as asserted below. Padding would hold unpredictable bytes and make the result
// unreliable.
bool all_zero(const kiv_time_exp_t &x) {
    static const kiv_time_exp_t zero = {};
    return std::memcmp(&x, &zero, sizeof(x)) == 0;
}

// The FILETIME range: from 1601-01-01 to the largest signed count of 100 ns
// units.
constexpr kiv_time_t kFirst = -11644473600000000LL;
// Dividing by 10 turns 100 ns units into microseconds and drops the last digit:
// 9223372036854775807 becomes 922337203685477580. Subtracting the microseconds between 1601 and
// 1970 then gives the last time that can be exploded.
constexpr kiv_time_t kLast = INT64_MAX / 10 - 11644473600000000LL;

static_assert(sizeof(kiv_time_exp_t) == 44, "eleven 32-bit fields");
// Offset 40 makes tm_gmtoff the last of the eleven fields. A reordered record would keep its size
// and pass the check above, but fail this one.
static_assert(offsetof(kiv_time_exp_t, tm_gmtoff) == 40);

TEST(TimeExplode, GmtMatchesTheIndependentCalendar) {
    for (const CalendarCase &c : kCalendar) {
        SCOPED_TRACE(c.name);
        kiv_time_exp_t x;
        // A nonzero pattern makes a field that the call forgets to set differ from the table, even
        // where the expected value is 0.
        std::memset(&x, 0x55, sizeof(x));
        ASSERT_KIV_OK(kiv_time_exp_gmt(&x, c.t));
        expect_fields(x, c);
        EXPECT_EQ(x.tm_isdst, 0);
        EXPECT_EQ(x.tm_gmtoff, 0);
    }
}

TEST(TimeImplode, GetGivesBackTheCalendarsTimes) {
    for (const CalendarCase &c : kCalendar) {
        SCOPED_TRACE(c.name);
        kiv_time_exp_t x = fields_of(c);
        // Fields that imploding does not read.
        x.tm_wday = 99;
        x.tm_yday = -5;
        x.tm_isdst = 7;
        x.tm_gmtoff = 12345;
        // An arbitrary marker that no row expects, so that a call which fails but still writes its
        // output is caught.
        kiv_time_t t = 42;
        // Exploding accepts times before 1970 but imploding refuses them, so the rows split by
        // sign. The second branch begins one whole second before the epoch, a limit that the row
        // for 1969-12-31 23:59:59 meets exactly.
        if (c.t >= 0) {
            ASSERT_KIV_OK(kiv_time_exp_get(&t, &x));
            EXPECT_EQ(t, c.t);
        } else if (c.t <= -KIV_USEC_PER_SEC) {
            EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_time_exp_get(&t, &x)) << "before the epoch";
            EXPECT_EQ(t, 42) << "the output is untouched";
        }
    }
}

TEST(TimeExplode, NegativeTimesKeepTheSignOfTheMicroseconds) {
    // -1 us is 23:59:59.999999 on the last day of 1969, but the microseconds
    // are the signed remainder of the input.
    kiv_time_exp_t x;
    // The seconds round down while the microseconds round toward zero. For -1 the second is -1,
    // shown as 23:59:59, and -1 % 1000000 leaves -1.
    ASSERT_KIV_OK(kiv_time_exp_gmt(&x, -1));
    EXPECT_EQ(x.tm_year, 69);
    EXPECT_EQ(x.tm_mon, 11);
    EXPECT_EQ(x.tm_mday, 31);
    EXPECT_EQ(x.tm_hour, 23);
    EXPECT_EQ(x.tm_min, 59);
    EXPECT_EQ(x.tm_sec, 59);
    EXPECT_EQ(x.tm_usec, -1);
    // Here -1.5 s rounds down to second -2, which is 23:59:58, and the remainder is -500000. Code
    // that reads tm_usec must therefore expect values from -999999 to 999999.
    ASSERT_KIV_OK(kiv_time_exp_gmt(&x, -1500000));
    EXPECT_EQ(x.tm_sec, 58);
    EXPECT_EQ(x.tm_usec, -500000);
}

TEST(TimeExplode, TheEndsOfTheFileTimeRange) {
    kiv_time_exp_t x;
    // This is FILETIME count 0, the earliest time that explodes.
    ASSERT_KIV_OK(kiv_time_exp_gmt(&x, kFirst));
    EXPECT_EQ(x.tm_year + 1900, 1601);
    EXPECT_EQ(x.tm_wday, 1) << "1601-01-01 was a Monday";
    // The last FILETIME, 0x7FFFFFFFFFFFFFFF: 30828-09-14 02:48:05.4775807.
    ASSERT_KIV_OK(kiv_time_exp_gmt(&x, kLast));
    EXPECT_EQ(x.tm_year + 1900, 30828);
    EXPECT_EQ(x.tm_mon, 8);
    EXPECT_EQ(x.tm_mday, 14);
    EXPECT_EQ(x.tm_hour, 2);
    EXPECT_EQ(x.tm_min, 48);
    EXPECT_EQ(x.tm_sec, 5);
    // The fraction is .4775807 s in 100 ns units. The final 7 is lost in the division by 10, which
    // leaves 477580 with no rounding up.
    EXPECT_EQ(x.tm_usec, 477580);
}

TEST(TimeExplode, TimesWithoutAFileTimeFormAreBadDates) {
    // The first two values lie one microsecond outside each end. The extremes of the type would
    // also overflow 64 bits if they were scaled to 100 ns units before being checked.
    const kiv_time_t bad[] = {kFirst - 1, kLast + 1, INT64_MIN, INT64_MAX, -100000000000000000LL};
    for (kiv_time_t t : bad) {
        SCOPED_TRACE(t);
        kiv_time_exp_t x;
        std::memset(&x, 0x55, sizeof(x));
        EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_time_exp_gmt(&x, t));
        EXPECT_TRUE(all_zero(x)) << "the record is zeroed, not left undefined";
        // The first call has just zeroed the record. Without a new fill, the second check would
        // pass even if kiv_time_exp_tz wrote nothing.
        std::memset(&x, 0x55, sizeof(x));
        EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_time_exp_tz(&x, t, 0));
        EXPECT_TRUE(all_zero(x));
    }
}

TEST(TimeExplode, FixedOffsets) {
    const kiv_time_t t = 1000000000000000LL + 123456;  // 2001-09-09 01:46:40.123456 UTC
    kiv_time_exp_t x;
    // The offset is in seconds east of UTC and is added to the time before it is split into
    // fields: 01:46:40 becomes 02:46:40, and the microseconds do not change.
    ASSERT_KIV_OK(kiv_time_exp_tz(&x, t, 3600));
    EXPECT_EQ(x.tm_hour, 2);
    EXPECT_EQ(x.tm_min, 46);
    EXPECT_EQ(x.tm_usec, 123456);
    EXPECT_EQ(x.tm_gmtoff, 3600);
    EXPECT_EQ(x.tm_isdst, 0);

    // Offsets beyond 35 minutes overflow 32 bits once in microseconds.
    ASSERT_KIV_OK(kiv_time_exp_tz(&x, t, 14 * 3600));
    EXPECT_EQ(x.tm_hour, 15);
    EXPECT_EQ(x.tm_gmtoff, 14 * 3600);
    // Twelve hours before 01:46 on the 9th is 13:46 on the 8th, so the shift has to carry into the
    // date.
    ASSERT_KIV_OK(kiv_time_exp_tz(&x, t, -12 * 3600));
    EXPECT_EQ(x.tm_mday, 8);
    EXPECT_EQ(x.tm_hour, 13);
    // Offsets are not limited to real time zones. From 9 September, 100 days run through 21 in
    // September, 31 in October and 30 in November, then 18 more to 18 December.
    ASSERT_KIV_OK(kiv_time_exp_tz(&x, t, 100 * 86400));
    EXPECT_EQ(x.tm_mon, 11);
    EXPECT_EQ(x.tm_mday, 18);

    // The shifted time must have a FILETIME form too.
    EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_time_exp_tz(&x, kFirst, -1));
    EXPECT_TRUE(all_zero(x));
    EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_time_exp_tz(&x, kLast, 1));
    // This sum does not fit in a signed 64-bit integer, where overflow is undefined behaviour, so
    // the range has to be checked without forming it.
    EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_time_exp_tz(&x, INT64_MAX, INT32_MAX));
    // One second forward from the first valid time stays inside the range, so an offset at the
    // boundary is refused only when it leads outside.
    ASSERT_KIV_OK(kiv_time_exp_tz(&x, kFirst, 1));
}

TEST(TimeImplode, FieldsOutOfRangeCarryOver) {
    kiv_time_exp_t x = {};
    x.tm_year = 100;
    x.tm_mon = 0;
    // January has 31 days, so day 32 carries into the next month.
    x.tm_mday = 32;  // 2000-02-01
    kiv_time_t t;
    ASSERT_KIV_OK(kiv_time_exp_get(&t, &x));
    EXPECT_EQ(t, 949363200000000LL);
    x.tm_mday = 1;
    x.tm_mon = 1;
    // 696 hours on top of 1 February at midnight. The year 2000 has a 29-day February, so the
    // carry ends exactly on 1 March.
    x.tm_hour = 24 * 29;  // 29 days into February 2000: 2000-03-01
    ASSERT_KIV_OK(kiv_time_exp_get(&t, &x));
    EXPECT_EQ(t, 951868800000000LL);
    x = {};
    x.tm_year = 70;
    x.tm_mday = 1;
    // A negative second is carried like any other field, and it is the total, -1 s, that falls
    // before the epoch and is refused.
    x.tm_sec = -1;
    EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_time_exp_get(&t, &x)) << "a second before the epoch";
}

// A day of the month carried forward from a year before 1900 lands on the
// right day: the leap days before 1900 are counted as the calendar has them
// (1900 itself is not one). Day counts from Python's datetime.
TEST(TimeImplode, DaysCarriedFromBefore1900) {
    struct Case {
        const char *name;
        int year, mon;  // the first of this month, year since 1900
        int days;       // from there to 1970-01-02
    };
    // The 1897 row can be worked by hand: 73 years of 365 days are 26645, the leap years 1904 to
    // 1968 add 17, and one more day reaches 2 January, giving 26663. Counting 1900 as a leap year
    // would give 26664.
    const Case cases[] = {
        {"1896-03-01", -4, 2, 26969},   {"1897-01-01", -3, 0, 26663},    {"1892-03-01", -8, 2, 28430},
        {"1796-03-01", -104, 2, 63493}, {"1600-03-01", -300, 2, 135081}, {"1899-01-01", -1, 0, 25933},
        {"1896-01-01", -4, 0, 27029},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_time_exp_t x = {};
        x.tm_year = c.year;
        x.tm_mon = c.mon;
        // Day 1 is the first of the month, so the count of days is added to 1, not to 0.
        x.tm_mday = 1 + c.days;
        kiv_time_t t = 0;
        ASSERT_KIV_OK(kiv_time_exp_get(&t, &x));
        // The target is one day after the epoch, so the expected value differs from the 0 that t
        // starts with, and an output left unwritten cannot pass.
        EXPECT_EQ(t, 86400LL * KIV_USEC_PER_SEC);
    }
}

TEST(TimeImplode, BadMonthsAndHugeYearsAreBadDates) {
    struct Case {
        const char *name;
        int year, mon, mday;
    };
    // Unlike days, hours and seconds, the month does not carry: 12 is refused, not read as January
    // of the next year. INT32_MAX + 1900 does not fit in 32 bits, so the year needs wider
    // arithmetic. The year 300000 lies about 298,000 years after 1970, more than signed 64-bit
    // microseconds can count.
    const Case cases[] = {
        {"month -1", 100, -1, 1},
        {"month 12", 100, 12, 1},
        {"month INT_MAX", 100, INT32_MAX, 1},
        {"month INT_MIN", 100, INT32_MIN, 1},
        {"year past the microsecond range", INT32_MAX, 0, 1},
        {"year 300000", 300000 - 1900, 5, 1},
        {"year before the epoch", INT32_MIN, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_time_exp_t x = {};
        x.tm_year = c.year;
        x.tm_mon = c.mon;
        x.tm_mday = c.mday;
        kiv_time_t t = 42;
        EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_time_exp_get(&t, &x));
        EXPECT_EQ(t, 42);
        // The offset in x is 0, so both implodes see the same instant and must refuse it alike.
        // The marker in t is still in place because the first call left it alone.
        EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_time_exp_gmt_get(&t, &x));
        EXPECT_EQ(t, 42);
    }
    // The largest year whose microseconds still fit.
    kiv_time_exp_t x = {};
    x.tm_year = 292277 - 1900;
    x.tm_mday = 1;
    kiv_time_t t;
    EXPECT_KIV_OK(kiv_time_exp_get(&t, &x));
}

TEST(TimeImplode, GmtGetSubtractsTheOffset) {
    kiv_time_exp_t x = {};
    x.tm_year = 100;
    x.tm_mon = 2;
    x.tm_mday = 1;
    // The fields now mean midnight at one hour east of UTC, which is 23:00 UTC on the day before.
    // Only kiv_time_exp_gmt_get takes this into account.
    x.tm_gmtoff = 3600;
    kiv_time_t plain;
    kiv_time_t gmt;
    ASSERT_KIV_OK(kiv_time_exp_get(&plain, &x));
    ASSERT_KIV_OK(kiv_time_exp_gmt_get(&gmt, &x));
    EXPECT_EQ(plain, 951868800000000LL);
    EXPECT_EQ(gmt, plain - 3600 * KIV_USEC_PER_SEC);
    // West of UTC the offset is negative, so subtracting it moves the result five hours later.
    x.tm_gmtoff = -5 * 3600;
    ASSERT_KIV_OK(kiv_time_exp_gmt_get(&gmt, &x));
    EXPECT_EQ(gmt, plain + 5 * 3600 * KIV_USEC_PER_SEC);
}

TEST(TimeExplode, RandomTimesRoundTripAtEveryOffset) {
    // A constant seed makes each run try the same times, so a failure can be repeated.
    std::mt19937_64 rng(5150);
    std::uniform_int_distribution<kiv_time_t> any(0, 253402300799999999LL);
    std::uniform_int_distribution<int> offset(-14 * 3600, 14 * 3600);
    for (int i = 0; i < 20000; ++i) {
        const kiv_time_t t = any(rng);
        const int offs = offset(rng);
        kiv_time_exp_t x;
        ASSERT_KIV_OK(kiv_time_exp_tz(&x, t, offs)) << t;
        kiv_time_t back;
        ASSERT_KIV_OK(kiv_time_exp_gmt_get(&back, &x)) << t;
        // ASSERT stops at the first mismatch instead of reporting up to 20000 of them. The round
        // trip must be exact to the microsecond, whatever the offset.
        ASSERT_EQ(back, t) << "offset " << offs;
        ASSERT_GE(x.tm_yday, 0);
        // The day of the year counts from 0, so 365 occurs only on 31 December of a leap year.
        ASSERT_LE(x.tm_yday, 365);
        ASSERT_GE(x.tm_wday, 0);
        ASSERT_LE(x.tm_wday, 6);
    }
}

TEST(TimeAnsi, PutScalesSeconds) {
    kiv_time_t t;
    ASSERT_KIV_OK(kiv_time_ansi_put(&t, -1));
    EXPECT_EQ(t, -1000000);
    ASSERT_KIV_OK(kiv_time_ansi_put(&t, INT32_MAX));
    EXPECT_EQ(t, 2147483647000000LL);
    ASSERT_KIV_OK(kiv_time_ansi_put(&t, INT32_MIN));
    EXPECT_EQ(t, -2147483648000000LL);
}

}  // namespace
