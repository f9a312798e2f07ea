// The text forms of a time: the mail date and the ctime date against known
// texts and the C run-time, and the strftime-style formatter against the C
// run-time's strftime, with its rewrites and its refusals.
#include <windows.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "kiv_test.h"

namespace {

// Tests the text forms of a time: two fixed-width dates, and a formatter that expands some
// conversions itself and leaves the rest to the C run-time's strftime. Results are compared with
// known texts or with the run-time given the same fields. Times the dates cannot show yield
// KIV_EBADDATE and an empty text, while the formatter reports success with an empty text both for
// a format or field it refuses and for a result that does not fit. Most formatter tests therefore
// go through one helper that expects success, checks the length and returns the text.
constexpr kiv_time_t kSec = KIV_USEC_PER_SEC;

TEST(TimeNames, Tables) {
    EXPECT_STREQ(kiv_month_snames[0], "Jan");
    EXPECT_STREQ(kiv_month_snames[8], "Sep");
    EXPECT_STREQ(kiv_month_snames[11], "Dec");
    EXPECT_STREQ(kiv_day_snames[0], "Sun");
    EXPECT_STREQ(kiv_day_snames[4], "Thu");
    EXPECT_STREQ(kiv_day_snames[6], "Sat");
    // Each entry takes four bytes, three letters and a terminator, so twelve months make 48 and
    // seven days make 28.
    EXPECT_EQ(sizeof(kiv_month_snames), 48u);
    EXPECT_EQ(sizeof(kiv_day_snames), 28u);
}

TEST(Rfc822, KnownDates) {
    struct Case {
        kiv_time_t t;
        const char *text;
    };
    // The last two rows are the first and last whole seconds of the years this form accepts, 1601
    // to 9999. Time -1 shows that a part of a second before the epoch belongs to the second before
    // it.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1000000000 * kSec, "Sun, 09 Sep 2001 01:46:40 GMT"},
        {951827696789012LL, "Tue, 29 Feb 2000 12:34:56 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-11644473600 * kSec, "Mon, 01 Jan 1601 00:00:00 GMT"},
        {253402300799 * kSec, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The buffer has exactly the length the header promises to be enough, with nothing to
        // spare.
        char text[KIV_RFC822_DATE_LEN];
        ASSERT_KIV_OK(kiv_rfc822_date(text, c.t));
        EXPECT_STREQ(text, c.text);
    }
}

// The C run-time's gmtime and strftime in its "C" locale are the oracle for
// the years _gmtime64 covers.
TEST(Rfc822, AgreesWithTheRuntime) {
    std::mt19937_64 rng(822);
    std::uniform_int_distribution<__time64_t> secs(0, 32535215999LL);  // to the end of 3000
    for (int i = 0; i < 2000; ++i) {
        const __time64_t s = secs(rng);
        struct tm tm;
        ASSERT_EQ(_gmtime64_s(&tm, &s), 0);
        char expect[64];
        // The result of strftime is 0 when the buffer is too small, and the array is then not
        // usable as a text.
        ASSERT_GT(std::strftime(expect, sizeof(expect), "%a, %d %b %Y %H:%M:%S GMT", &tm), 0u);
        char text[KIV_RFC822_DATE_LEN];
        // Adds up to 999999 us, which must not change the text: the form shows whole seconds, and
        // for times from 1970 on the fraction is simply cut off.
        ASSERT_KIV_OK(kiv_rfc822_date(text, s * kSec + static_cast<kiv_time_t>(rng() % 1000000)));
        ASSERT_STREQ(text, expect);
    }
}

TEST(Rfc822, YearsOutsideFourDigitsAreRefused) {
    // The first value is the start of the year 10000, which needs five digits. The last is one
    // microsecond before 1601, outside the FILETIME range.
    const kiv_time_t bad[] = {253402300800 * kSec, INT64_MAX, INT64_MIN, -11644473600 * kSec - 1};
    for (kiv_time_t t : bad) {
        SCOPED_TRACE(t);
        char text[KIV_RFC822_DATE_LEN];
        // With the buffer full of X, an empty string can be read afterwards only if the failing
        // call wrote the terminator.
        std::memset(text, 'X', sizeof(text));
        EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_rfc822_date(text, t));
        EXPECT_STREQ(text, "");
        std::memset(text, 'X', sizeof(text));
        EXPECT_KIV_STATUS(KIV_EBADDATE, kiv_ctime(text, t));
        EXPECT_STREQ(text, "");
    }
}

bool zone_is_utc() {
    TIME_ZONE_INFORMATION tz;
    const DWORD r = GetTimeZoneInformation(&tz);
    // A bias of 0 is not enough, since a zone such as London has it too and still moves its clocks
    // in summer. A daylight month of 0 means that the zone has no such change. The invalid result
    // of the call matches neither constant and counts as not UTC.
    return (r == TIME_ZONE_ID_UNKNOWN || r == TIME_ZONE_ID_STANDARD) && tz.Bias == 0 &&
           tz.StandardBias == 0 && tz.DaylightDate.wMonth == 0;
}

TEST(Ctime, FixedWidthLocalDate) {
    const kiv_time_t t = 1000000000 * kSec;
    char text[KIV_CTIME_LEN];
    std::memset(text, 'X', sizeof(text));
    ASSERT_KIV_OK(kiv_ctime(text, t));
    // The 24 characters are the width of ctime's text without the newline that the C function
    // adds.
    EXPECT_EQ(std::strlen(text), 24u) << "no newline";
    // The same fields as the local explode, the day padded with "0".
    kiv_time_exp_t x;
    ASSERT_KIV_OK(kiv_time_exp_lt(&x, t));
    char expect[64];
    // Builds the expected text from the local explode, so this comparison holds in whatever zone
    // the process runs.
    std::snprintf(expect, sizeof(expect), "%s %s %02d %02d:%02d:%02d %04d", kiv_day_snames[x.tm_wday],
                  kiv_month_snames[x.tm_mon], x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec, x.tm_year + 1900);
    EXPECT_STREQ(text, expect);
    // The skip comes after the checks that do not depend on the zone, so those have already run
    // everywhere.
    if (!zone_is_utc()) {
        GTEST_SKIP() << "the exact text is checked for UTC; this process's zone is another";
    }
    EXPECT_STREQ(text, "Sun Sep 09 01:46:40 2001");
    ASSERT_KIV_OK(kiv_ctime(text, 0));
    EXPECT_STREQ(text, "Thu Jan 01 00:00:00 1970");
}

kiv_time_exp_t sample_time() {
    kiv_time_exp_t x;
    // EXPECT is needed because ASSERT returns without a value, which a function returning a record
    // cannot do.
    EXPECT_EQ(kiv_time_exp_gmt(&x, 1709211907000000LL), KIV_SUCCESS);  // Thu 2024-02-29 13:05:07
    return x;
}

// Copies the nine standard fields so that the run-time formats the same moment. The microseconds
// and the offset have no place in the standard struct tm and are dropped.
struct tm tm_of(const kiv_time_exp_t &x) {
    struct tm tm = {};
    tm.tm_sec = x.tm_sec;
    tm.tm_min = x.tm_min;
    tm.tm_hour = x.tm_hour;
    tm.tm_mday = x.tm_mday;
    tm.tm_mon = x.tm_mon;
    tm.tm_year = x.tm_year;
    tm.tm_wday = x.tm_wday;
    tm.tm_yday = x.tm_yday;
    tm.tm_isdst = x.tm_isdst;
    return tm;
}

// Formats into a buffer of the given size and returns the text. It also expects success, so a
// caller that compares with an empty string is testing that a refusal is not reported as an error.
std::string kiv_format(const char *fmt, kiv_time_exp_t x, kiv_size_t size = 256) {
    // One byte more than the size passed on, filled with X, so the buffer is never empty, even for
    // size 0.
    std::string buf(size + 1, 'X');
    kiv_size_t len = 12345;
    EXPECT_KIV_OK(kiv_strftime(buf.data(), &len, size, fmt, &x));
    // The length leaves out the terminator and must be below the size. For size 0 the only length
    // that passes is 0.
    EXPECT_LT(len, size == 0 ? 1 : size);
    // Nothing is written for size 0, so the buffer still holds its X and has no result to measure.
    if (size > 0) {
        EXPECT_EQ(std::strlen(buf.c_str()), len) << "the length returned is the length written";
    }
    return size == 0 ? std::string() : std::string(buf.c_str());
}

TEST(Strftime, RuntimeConversionsAgreeWithTheRuntime) {
    const char *formats[] = {"%a",
                             "%A",
                             "%b",
                             "%B",
                             "%c",
                             "%d",
                             "%H",
                             "%I",
                             "%j",
                             "%m",
                             "%M",
                             "%p",
                             "%S",
                             "%U",
                             "%w",
                             "%W",
                             "%x",
                             "%X",
                             "%y",
                             "%Y",
                             "%z",
                             "%Z",
                             "%%",
                             "%#c",
                             "%#x",
                             "%#d",
                             "%#H",
                             "%#j",
                             "plain text",
                             "",
                             "%Y-%m-%d %H:%M:%S"};
    std::mt19937_64 rng(2024);
    std::uniform_int_distribution<kiv_time_t> any(0, 253402300799999999LL);
    for (int i = 0; i < 50; ++i) {
        kiv_time_exp_t x;
        // The first round uses the fixed sample time and the others random ones up to the end of
        // 9999, the last year the formatter accepts.
        ASSERT_KIV_OK(kiv_time_exp_gmt(&x, i == 0 ? 1709211907000000LL : any(rng)));
        const struct tm tm = tm_of(x);
        for (const char *f : formats) {
            SCOPED_TRACE(f);
            char expect[256];
            const std::size_t n = std::strftime(expect, sizeof(expect), f, &tm);
            // The expected string is built from the returned count. An empty format returns 0, and
            // the array is then not read at all.
            EXPECT_EQ(kiv_format(f, x), std::string(expect, n));
        }
    }
}

TEST(Strftime, RewrittenConversions) {
    kiv_time_exp_t x = sample_time();
    struct Case {
        const char *fmt;
        const char *text;
    };
    // In "%%C" the two percent signs must be taken together, leaving C as plain text. A scan that
    // looked at the second sign alone would put the century there.
    const Case cases[] = {
        {"%D", "02/29/24"}, {"%r", "01:05:07 PM"}, {"%R", "13:05"}, {"%T", "13:05:07"},
        {"%e", "29"},       {"%C", "20"},          {"%%C", "%C"},   {"[%e|%C|%T]", "[29|20|13:05:07]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(kiv_format(c.fmt, x), c.text);
    }
    x.tm_mday = 6;
    EXPECT_EQ(kiv_format("%e", x), " 6") << "space-padded";
    // The century is the full year divided by 100 and cut: 2030 gives 20.
    x.tm_year = 2030 - 1900;
    EXPECT_EQ(kiv_format("%C", x), "20");
    x.tm_year = 905 - 1900;
    // 905 / 100 is 9, which is padded with a space to two places, as the day is for %e.
    EXPECT_EQ(kiv_format("%C", x), " 9");
}

TEST(Strftime, ResultsThatDoNotFitAreEmpty) {
    const kiv_time_exp_t x = sample_time();
    // Ten characters and the terminator need 11 bytes, so this is the smallest size that works.
    EXPECT_EQ(kiv_format("%Y-%m-%d", x, 11), "2024-02-29");
    EXPECT_EQ(kiv_format("%Y-%m-%d", x, 10), "") << "strftime's result does not fit";
    // The rewritten format reaching the size gives an empty result even when
    // the final text would fit: "%%%%" is four characters, its text two.
    EXPECT_EQ(kiv_format("%%%%", x, 3), "");
    // Four characters and the terminator fit in 5 bytes, so the format passes and strftime turns
    // it into two percent signs.
    EXPECT_EQ(kiv_format("%%%%", x, 5), "%%");
    // A rewrite whose digits do not fit in the room left ends the walk.
    EXPECT_EQ(kiv_format("%e", x, 2), "");
    EXPECT_EQ(kiv_format("%e", x, 3), "29");
}

TEST(Strftime, SizeZeroWritesNothing) {
    kiv_time_exp_t x = sample_time();
    char buf[8];
    std::memset(buf, 'X', sizeof(buf));
    // A value the call must replace, so that the 0 expected below cannot be left over from before.
    kiv_size_t len = 99;
    ASSERT_KIV_OK(kiv_strftime(buf, &len, 0, "%Y", &x));
    EXPECT_EQ(len, 0u);
    for (char c : buf) {
        EXPECT_EQ(c, 'X');
    }
}

// Conversions the C run-time does not know (some run-times end the process
// on them) are refused before it is called.
TEST(Strftime, UnknownConversionsAreRefused) {
    const kiv_time_exp_t x = sample_time();
    // A percent sign at the end has nothing to convert and is refused. The # flag is accepted only
    // before conversions the run-time handles, so "%#C" fails though "%C" works. In "%Y %k" the
    // valid start does not help: one unknown conversion empties the whole result.
    const char *formats[] = {"%q", "%E", "%Ec", "%Od",  "%F", "%G",  "%g",  "%h",  "%n",  "%t",
                             "%u", "%V", "%",   "ok %", "%#", "%#q", "%#C", "%5d", "%-d", "%Y %k"};
    for (const char *f : formats) {
        SCOPED_TRACE(f);
        EXPECT_EQ(kiv_format(f, x), "");
    }
}

TEST(Strftime, FieldsOutOfRangeAreRefused) {
    struct Case {
        const char *fmt;
        // A pointer to a member lets each row name the field it spoils, so one loop serves them
        // all.
        int kiv_time_exp_t::*field;
        int value;
    };
    // Most values lie just past a limit: yday 366 where 365 is the last, and year 8100, which is
    // the year 10000. Second 60 is refused too, so a leap second cannot be formatted. The
    // rewritten forms are checked by the fields they expand to, as %D is by its month.
    const Case cases[] = {
        {"%a", &kiv_time_exp_t::tm_wday, 7},    {"%A", &kiv_time_exp_t::tm_wday, -1},
        {"%b", &kiv_time_exp_t::tm_mon, 12},    {"%B", &kiv_time_exp_t::tm_mon, -1},
        {"%m", &kiv_time_exp_t::tm_mon, 12},    {"%d", &kiv_time_exp_t::tm_mday, 0},
        {"%d", &kiv_time_exp_t::tm_mday, 32},   {"%e", &kiv_time_exp_t::tm_mday, 0},
        {"%H", &kiv_time_exp_t::tm_hour, 24},   {"%I", &kiv_time_exp_t::tm_hour, -1},
        {"%p", &kiv_time_exp_t::tm_hour, 24},   {"%r", &kiv_time_exp_t::tm_hour, 24},
        {"%M", &kiv_time_exp_t::tm_min, 60},    {"%R", &kiv_time_exp_t::tm_min, -1},
        {"%S", &kiv_time_exp_t::tm_sec, 60},    {"%T", &kiv_time_exp_t::tm_sec, -1},
        {"%j", &kiv_time_exp_t::tm_yday, 366},  {"%U", &kiv_time_exp_t::tm_yday, -1},
        {"%W", &kiv_time_exp_t::tm_wday, 7},    {"%w", &kiv_time_exp_t::tm_wday, 9},
        {"%Y", &kiv_time_exp_t::tm_year, 8100}, {"%y", &kiv_time_exp_t::tm_year, -1901},
        {"%C", &kiv_time_exp_t::tm_year, 8100}, {"%D", &kiv_time_exp_t::tm_mon, 12},
        {"%c", &kiv_time_exp_t::tm_sec, 61},    {"%x", &kiv_time_exp_t::tm_mday, 40},
        {"%X", &kiv_time_exp_t::tm_hour, 99},   {"%#c", &kiv_time_exp_t::tm_wday, 7},
        {"%#x", &kiv_time_exp_t::tm_wday, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fmt) + " with " + std::to_string(c.value));
        // Starting again from a valid record in each turn leaves exactly one bad field, which must
        // be the cause of the refusal.
        kiv_time_exp_t x = sample_time();
        x.*c.field = c.value;
        EXPECT_EQ(kiv_format(c.fmt, x), "");
    }
    // A bad field that the conversions do not read is no reason to refuse.
    kiv_time_exp_t x = sample_time();
    x.tm_mday = 0;
    x.tm_wday = 99;
    EXPECT_EQ(kiv_format("%H:%M", x), "13:05");
    EXPECT_EQ(kiv_format("%c", x, 64), "") << "%c reads the day";
    // With the day repaired the same format succeeds while tm_wday is still 99. The table above
    // shows that "%#c" does need the weekday.
    x.tm_mday = 29;
    EXPECT_EQ(kiv_format("%c", x, 64), "02/29/24 13:05:07") << "but not the weekday";
}

TEST(Strftime, LongFormatsUseTheHeap) {
    const kiv_time_exp_t x = sample_time();
    std::string fmt;
    std::string expect;
    // The format is 600 characters long and its text 1800. A size of 4096 leaves room for both, so
    // an empty result here could not be blamed on the caller's buffer.
    for (int i = 0; i < 200; ++i) {
        fmt += "%T ";
        expect += "13:05:07 ";
    }
    EXPECT_EQ(kiv_format(fmt.c_str(), x, 4096), expect);
}

}  // namespace
