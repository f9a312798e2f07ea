// Time against the system: the explode agrees with FileTimeToSystemTime over
// the whole FILETIME range, the native forms, the clock, sleeping and the
// timer resolution.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <thread>

#include "kiv_test.h"
#include "memory/pool_internal.h"

namespace {

using kiv_test::PoolTest;

// Compares the library's time conversions with those of Windows, then tests the clock, sleeping
// and the timer resolution. FILETIME counts 100 ns units from 1601 and kiv_time_t counts
// microseconds from 1970, so the conversions here divide or multiply by 10 and shift by this
// constant. Two small helpers move between a FILETIME and one 64-bit count, and a shared check
// explodes a time both ways and compares the fields. The last test needs a pool, because the timer
// request leaves its undo on the pool's cleanup list.
constexpr kiv_time_t kEpochDiff = 11644473600000000LL;
constexpr kiv_time_t kFirst = -kEpochDiff;
// The system functions take the count as a signed 64-bit number, hence INT64_MAX. Dividing before
// subtracting keeps the later multiplication by 10 within that limit.
constexpr kiv_time_t kLast = INT64_MAX / 10 - kEpochDiff;

// The cast to DWORD keeps the low 32 bits, and the shift brings down the high ones. Going through
// the two halves avoids treating a FILETIME as a 64-bit integer, whose alignment it need not have.
FILETIME filetime_of(kiv_uint64_t count) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(count);
    ft.dwHighDateTime = static_cast<DWORD>(count >> 32);
    return ft;
}

kiv_uint64_t count_of(const FILETIME &ft) {
    // The high half must be widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<kiv_uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Valid only for times from kFirst to kLast. Outside them the count below would wrap or the system
// call would refuse it.
void expect_matches_system(kiv_time_t t) {
    SCOPED_TRACE(t);
    // Time 0 gives 11644473600000000 * 10 = 116444736000000000, the FILETIME of 1970-01-01. The
    // sum is never negative for t >= kFirst, so the cast to unsigned keeps its value.
    const FILETIME ft = filetime_of(static_cast<kiv_uint64_t>(t + kEpochDiff) * 10);
    SYSTEMTIME st;
    // A failed ASSERT returns from this helper only, and the calling loop goes on to its next
    // time.
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    kiv_time_exp_t x;
    ASSERT_KIV_OK(kiv_time_exp_gmt(&x, t));
    // SYSTEMTIME holds the full year and counts months from 1, while the record counts years from
    // 1900 and months from 0. Both number the weekdays from Sunday as 0.
    EXPECT_EQ(x.tm_year + 1900, st.wYear);
    EXPECT_EQ(x.tm_mon + 1, st.wMonth);
    EXPECT_EQ(x.tm_mday, st.wDay);
    EXPECT_EQ(x.tm_wday, st.wDayOfWeek);
    EXPECT_EQ(x.tm_hour, st.wHour);
    EXPECT_EQ(x.tm_min, st.wMinute);
    EXPECT_EQ(x.tm_sec, st.wSecond);
    // The system truncates to milliseconds; the explode keeps the signed
    // remainder of the microseconds.
    const kiv_int64_t floor_usec = ((t % 1000000) + 1000000) % 1000000;
    EXPECT_EQ(floor_usec / 1000, st.wMilliseconds);
    EXPECT_EQ(x.tm_usec, t % 1000000);
}

TEST(TimeSystemOracle, ExplodeAgreesWithFileTimeToSystemTime) {
    // Both ends of the range with their neighbours, the last microsecond of the first second, the
    // two sides of the epoch, leap day 2000 and 1 March 2100.
    const kiv_time_t edges[] = {kFirst, kFirst + 1,        kFirst + 999999,    -1,        0,
                                1,      951782400000000LL, 4107542400000000LL, kLast - 1, kLast};
    for (kiv_time_t t : edges) {
        expect_matches_system(t);
    }
    std::mt19937_64 rng(1601);
    std::uniform_int_distribution<kiv_time_t> any(kFirst, kLast);
    for (int i = 0; i < 5000; ++i) {
        expect_matches_system(any(rng));
    }
    // Dense around the turn of each century, where leap rules change.
    for (int year = 1700; year <= 2500; year += 100) {
        SYSTEMTIME st = {};
        st.wYear = static_cast<WORD>(year);
        st.wMonth = 2;
        st.wDay = 28;
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
        // The count is made signed before the subtraction, because the years up to 1900 give a
        // negative result.
        const kiv_time_t base = static_cast<kiv_int64_t>(count_of(ft) / 10) - kEpochDiff;
        // Three days from 28 February at midnight reach 2 March in a common year and 1 March in a
        // leap year, so both possible days after the 28th are visited.
        for (int h = 0; h < 72; ++h) {
            expect_matches_system(base + h * 3600 * KIV_USEC_PER_SEC);
        }
    }
}

TEST(TimeSystemOracle, ImplodeAgreesWithSystemTimeToFileTime) {
    std::mt19937 rng(1970);
    for (int i = 0; i < 3000; ++i) {
        SYSTEMTIME st = {};
        // Years run from 1970 to 9969. Earlier ones are left out because kiv_time_exp_get refuses
        // times before the epoch.
        st.wYear = static_cast<WORD>(1970 + rng() % 8000);
        st.wMonth = static_cast<WORD>(1 + rng() % 12);
        // Stopping at 28 keeps every date valid in every month, so the system call has no reason
        // to fail.
        st.wDay = static_cast<WORD>(1 + rng() % 28);
        st.wHour = static_cast<WORD>(rng() % 24);
        st.wMinute = static_cast<WORD>(rng() % 60);
        st.wSecond = static_cast<WORD>(rng() % 60);
        st.wMilliseconds = static_cast<WORD>(rng() % 1000);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
        kiv_time_exp_t x;
        SYSTEMTIME *stp = &st;
        // The native forms are passed as a pointer to a pointer, so the address of stp is given
        // and not st itself.
        ASSERT_KIV_OK(kiv_os_exp_time_put(&x, &stp, nullptr));
        kiv_time_t t;
        ASSERT_KIV_OK(kiv_time_exp_get(&t, &x));
        // Milliseconds are the finest unit in SYSTEMTIME, so the count divides by 10 exactly and
        // the two results must be equal.
        ASSERT_EQ(t, static_cast<kiv_int64_t>(count_of(ft) / 10) - kEpochDiff)
            << st.wYear << "-" << st.wMonth;
    }
}

// Days carried in tm_mday from the first of January and of March of every
// year from 1601 to 1899 land where the system's own calendar says.
TEST(TimeSystemOracle, DaysCarriedFromEveryYearBefore1900) {
    SYSTEMTIME target = {};
    target.wYear = 1970;
    target.wMonth = 1;
    target.wDay = 2;
    FILETIME target_ft;
    ASSERT_TRUE(SystemTimeToFileTime(&target, &target_ft));
    // 86400 s times 10,000,000 units per second.
    constexpr kiv_uint64_t kDay = 864000000000ULL;  // in 100 ns units
    for (int year = 1601; year <= 1899; ++year) {
        // January lies before a leap day and March after it, so the pair shows whether the day is
        // counted in the right part of the year.
        for (int month : {1, 3}) {
            SCOPED_TRACE(std::to_string(year) + "-" + std::to_string(month));
            SYSTEMTIME st = {};
            st.wYear = static_cast<WORD>(year);
            st.wMonth = static_cast<WORD>(month);
            st.wDay = 1;
            FILETIME ft;
            ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
            kiv_time_exp_t x = {};
            x.tm_year = year - 1900;
            x.tm_mon = month - 1;
            // Both dates are midnights, so the division is exact. For 1601-01-01 the difference is
            // 134775 days and tm_mday becomes 134776.
            x.tm_mday = 1 + static_cast<int>((count_of(target_ft) - count_of(ft)) / kDay);
            kiv_time_t t = 0;
            ASSERT_KIV_OK(kiv_time_exp_get(&t, &x));
            ASSERT_EQ(t, 86400LL * KIV_USEC_PER_SEC);
        }
    }
}

TEST(TimeNative, FileTimeForms) {
    struct Case {
        kiv_uint64_t filetime;
        kiv_time_t t;
    };
    // Nine units past the epoch still give 0, and ten give 1. Count 0 is the start of 1601, and
    // ten units before the epoch give -1.
    const Case cases[] = {
        {116444736000000000ULL, 0},  {116444736000000009ULL, 0},  // the last 100 ns units are dropped
        {116444736000000010ULL, 1},  {0, kFirst},
        {116444735999999990ULL, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filetime);
        FILETIME ft = filetime_of(c.filetime);
        FILETIME *ftp = &ft;
        kiv_time_t t;
        ASSERT_KIV_OK(kiv_os_imp_time_put(&t, &ftp, nullptr));
        EXPECT_EQ(t, c.t);
    }
    kiv_time_t zero = 0;
    FILETIME ft;
    FILETIME *ftp = &ft;
    ASSERT_KIV_OK(kiv_os_imp_time_get(&ftp, &zero));
    EXPECT_EQ(count_of(ft), 116444736000000000ULL);
    kiv_time_t last = kLast;
    ASSERT_KIV_OK(kiv_os_imp_time_get(&ftp, &last));
    // Going to microseconds has lost the last digit, so the count returns as 9223372036854775800,
    // not as INT64_MAX.
    EXPECT_EQ(count_of(ft), static_cast<kiv_uint64_t>(INT64_MAX) / 10 * 10);

    // Times without a FILETIME form must not wrap into one.
    const kiv_time_t bad[] = {kFirst - 1, kLast + 1, INT64_MAX, INT64_MIN};
    for (kiv_time_t t : bad) {
        SCOPED_TRACE(t);
        // A nonzero fill, so that the 0 expected below must have been written by the failing call.
        ft = filetime_of(0x5555555555555555ULL);
        kiv_time_t in = t;
        EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_os_imp_time_get(&ftp, &in));
        EXPECT_EQ(count_of(ft), 0u);
    }
}

TEST(TimeNative, SystemTimeForms) {
    kiv_time_exp_t x;
    ASSERT_KIV_OK(kiv_time_exp_gmt(&x, 951827696789012LL));  // 2000-02-29 12:34:56.789012
    SYSTEMTIME st;
    SYSTEMTIME *stp = &st;
    ASSERT_KIV_OK(kiv_os_exp_time_get(&stp, &x));
    EXPECT_EQ(st.wYear, 2000);
    EXPECT_EQ(st.wMonth, 2);
    EXPECT_EQ(st.wDay, 29);
    EXPECT_EQ(st.wDayOfWeek, 2);
    EXPECT_EQ(st.wHour, 12);
    EXPECT_EQ(st.wMinute, 34);
    EXPECT_EQ(st.wSecond, 56);
    // 789012 us are cut to 789 ms, so the last three digits cannot survive the way back.
    EXPECT_EQ(st.wMilliseconds, 789);

    kiv_time_exp_t back;
    // The pattern shows that the daylight flag, offset and day of the year are set by the call,
    // though SYSTEMTIME has no fields for them.
    std::memset(&back, 0x55, sizeof(back));
    ASSERT_KIV_OK(kiv_os_exp_time_put(&back, &stp, nullptr));
    EXPECT_EQ(back.tm_usec, 789000);
    // January's 31 days and the 28 days of February before the 29th make 59, counted from 0.
    EXPECT_EQ(back.tm_yday, 59);
    EXPECT_EQ(back.tm_isdst, 0);
    EXPECT_EQ(back.tm_gmtoff, 0);
    EXPECT_EQ(back.tm_mon, 1);
    st.wMonth = 3;
    st.wDay = 1;
    ASSERT_KIV_OK(kiv_os_exp_time_put(&back, &stp, nullptr));
    EXPECT_EQ(back.tm_yday, 60) << "after the leap day";
    st.wYear = 2100;
    ASSERT_KIV_OK(kiv_os_exp_time_put(&back, &stp, nullptr));
    // With a 28-day February, 1 March is day 31 + 28 = 59, one less than in 2000.
    EXPECT_EQ(back.tm_yday, 59) << "2100 is not a leap year";

    // A month outside 1 to 12 would index the tables out of bounds.
    for (WORD month : {WORD{0}, WORD{13}, WORD{0xFFFF}}) {
        SCOPED_TRACE(month);
        st.wMonth = month;
        std::memset(&back, 0x55, sizeof(back));
        EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_os_exp_time_put(&back, &stp, nullptr));
        static const kiv_time_exp_t zero = {};
        EXPECT_EQ(std::memcmp(&back, &zero, sizeof(back)), 0);
    }
}

TEST(TimeNow, LiesBetweenTwoReadingsOfTheSystemClock) {
    FILETIME before;
    FILETIME after;
    GetSystemTimeAsFileTime(&before);
    const kiv_time_t now = kiv_time_now();
    GetSystemTimeAsFileTime(&after);
    // Both bounds are cut to microseconds by the same division, which keeps their order. Equality
    // is allowed because the clock may not advance between two readings.
    EXPECT_GE(now, static_cast<kiv_int64_t>(count_of(before) / 10) - kEpochDiff);
    EXPECT_LE(now, static_cast<kiv_int64_t>(count_of(after) / 10) - kEpochDiff);
}

TEST(Sleep, ShortAndNegativeIntervalsReturn) {
    // Each runs on its own thread so that a wait without limit shows as a
    // failure instead of hanging the suite. The guard is generous: these
    // sleeps take no time at all.
    for (kiv_interval_time_t t : {kiv_interval_time_t{0}, kiv_interval_time_t{999}, kiv_interval_time_t{-1},
                                  kiv_interval_time_t{-1000}, INT64_MIN}) {
        SCOPED_TRACE(t);
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The values are captured by copy because a sleeper that is detached outlives this turn of
        // the loop.
        std::thread sleeper([t, done] {
            kiv_sleep(t);
            SetEvent(done);
        });
        const DWORD r = WaitForSingleObject(done, 60000);
        EXPECT_EQ(r, WAIT_OBJECT_0) << "kiv_sleep did not return";
        if (r == WAIT_OBJECT_0) {
            sleeper.join();
        } else {
            // Destroying a std::thread that is still joinable ends the process, so a stuck sleeper
            // has to be detached for the suite to go on.
            sleeper.detach();
        }
        CloseHandle(done);
    }
}

using ClockTest = PoolTest;

// Walks the pool's linked list. An empty list gives 0.
int count_cleanups(const kiv_pool_t *p) {
    int n = 0;
    for (const kiv_cleanup_t *c = p->cleanups; c != nullptr; c = c->next) {
        ++n;
    }
    return n;
}

TEST_F(ClockTest, HiresRegistersARestoreOnlyWhenGranted) {
    using SetTimerResolution = LONG(WINAPI *)(ULONG, BOOLEAN, PULONG);
    // The function is looked up at run time, so the pointer may be null, and then granted keeps
    // its -1 and counts as a refusal.
    const auto set_resolution = reinterpret_cast<SetTimerResolution>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtSetTimerResolution")));
    LONG granted = -1;
    if (set_resolution != nullptr) {
        ULONG actual;
        // A trial request for 10000 units of 100 ns, which is 1 ms. Its status tells whether this
        // system will grant the library the same request.
        granted = set_resolution(10000, TRUE, &actual);
        if (granted == 0) {
            // Gives the trial request back before the library makes its own.
            set_resolution(10000, FALSE, &actual);
        }
    }
    kiv_time_clock_hires(pool);
    // Status 0 means success. A refusal must leave the pool unchanged, and that is checked before
    // the test skips the rest.
    if (granted != 0) {
        EXPECT_EQ(count_cleanups(pool), 0) << "a refused request registers nothing";
        GTEST_SKIP() << "the system refuses NtSetTimerResolution (status " << granted << ")";
    }
    ASSERT_EQ(count_cleanups(pool), 1);
    // The data pointer carries the resolution itself as an integer and must not be dereferenced.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pool->cleanups->data), 10000u);
    // The restore runs with the pool and reports success.
    EXPECT_KIV_OK(pool->cleanups->plain_cleanup_fn(const_cast<void *>(pool->cleanups->data)));
    kiv_pool_clear(pool);
    EXPECT_EQ(count_cleanups(pool), 0);
}

}  // namespace
