// Local time in a chosen zone. Under Wine the system's zone follows the Unix
// TZ variable of the process, so these run in a helper started with
// TZ=America/New_York; Windows has no per-process zone at all.
#include <windows.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "kiv_test.h"

namespace {

struct LocalCase {
    const char *name;
    kiv_time_t t;
    int year, mon, mday, hour, min, sec, usec, wday, yday, isdst, gmtoff;
    const char *ctime;
};

// Local times from Python's zoneinfo for America/New_York.
const LocalCase kNewYork[] = {
    {"summer", 1720108800000000LL, 124, 6, 4, 12, 0, 0, 0, 4, 185, 1, -14400, "Thu Jul 04 12:00:00 2024"},
    {"winter", 1705339800250000LL, 124, 0, 15, 12, 30, 0, 250000, 1, 14, 0, -18000,
     "Mon Jan 15 12:30:00 2024"},
    {"last standard second", 1710053999000000LL, 124, 2, 10, 1, 59, 59, 0, 0, 69, 0, -18000,
     "Sun Mar 10 01:59:59 2024"},
    {"first daylight second", 1710054000000000LL, 124, 2, 10, 3, 0, 0, 0, 0, 69, 1, -14400,
     "Sun Mar 10 03:00:00 2024"},
    {"back to standard", 1730613600000000LL, 124, 10, 3, 1, 0, 0, 0, 0, 307, 0, -18000,
     "Sun Nov 03 01:00:00 2024"},
    // Half a second after the epoch is still 1969 in New York: the offset
    // must come out whole (-18000, not -17999) across the change of sign.
    {"across the epoch", 500000LL, 69, 11, 31, 19, 0, 0, 500000, 3, 364, 0, -18000,
     "Wed Dec 31 19:00:00 1969"},
    // As in UTC, the microseconds of a time before the epoch are the signed
    // remainder of the input.
    {"before the epoch", -31492799500000LL, 69, 0, 1, 7, 0, 0, -500000, 3, 0, 0, -18000,
     "Wed Jan 01 07:00:00 1969"},
    // 2006-03-20 was standard time under the rules of 2006 (daylight time
    // began in April). The system's zone record carries only the current
    // rules, which the conversion applies to every year, as Windows does:
    // by those, the date is in daylight time.
    {"before the current rules", 1142856000000000LL, 106, 2, 20, 8, 0, 0, 0, 1, 78, 1, -14400,
     "Mon Mar 20 08:00:00 2006"},
};

std::string unhex(const std::string &h) {
    std::string s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return s;
}

TEST(LocalTime, NewYorkSummerWinterAndHistory) {
    if (!kiv_test::have_wine_loader()) {
        GTEST_SKIP() << "choosing the time zone of one process needs Wine, whose zone follows the Unix TZ";
    }
    std::vector<std::wstring> args = {L"localtime"};
    for (const LocalCase &c : kNewYork) {
        args.push_back(std::to_wstring(c.t));
    }
    const kiv_test::ChildResult r = kiv_test::run_helper_unix(args, {{L"TZ", L"America/New_York"}});
    ASSERT_TRUE(r.started) << r.error;

    std::istringstream in(r.output);
    std::string word;
    in >> word;
    ASSERT_EQ(word, "bias") << r.output;
    long bias = 0;
    long standard_bias = 0;
    long daylight_bias = 0;
    in >> bias >> standard_bias >> daylight_bias;
    ASSERT_EQ(bias, 300) << "TZ did not reach the helper";
    EXPECT_EQ(standard_bias, 0);
    EXPECT_EQ(daylight_bias, -60);

    for (const LocalCase &c : kNewYork) {
        SCOPED_TRACE(c.name);
        in >> word;
        ASSERT_EQ(word, "lt") << r.output;
        long long t;
        int rv, year, mon, mday, hour, min, sec, usec, wday, yday, isdst, gmtoff, crv;
        std::string text;
        in >> t >> rv >> year >> mon >> mday >> hour >> min >> sec >> usec >> wday >> yday >> isdst >>
            gmtoff >> crv >> text;
        ASSERT_EQ(t, c.t);
        EXPECT_EQ(rv, KIV_SUCCESS);
        EXPECT_EQ(year, c.year);
        EXPECT_EQ(mon, c.mon);
        EXPECT_EQ(mday, c.mday);
        EXPECT_EQ(hour, c.hour);
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(sec, c.sec);
        EXPECT_EQ(usec, c.usec);
        EXPECT_EQ(wday, c.wday);
        EXPECT_EQ(yday, c.yday);
        EXPECT_EQ(isdst, c.isdst);
        EXPECT_EQ(gmtoff, c.gmtoff);
        EXPECT_EQ(crv, KIV_SUCCESS);
        EXPECT_EQ(unhex(text), c.ctime);
    }
}

}  // namespace
