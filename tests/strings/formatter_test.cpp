// The formatter engine: directives and conversions, the flush contract, the
// bounded printers, the "%p" conversions of library values, size texts, and a
// grid of integer, character and string directives checked against the C
// run-time's printf.
//
// Where this engine deliberately differs from C printf (none of these is in
// the grid below):
// - Beside the C99 size prefixes ("hh", "h", "l", "ll", "j", "z", "t") the
//   engine reads its own: "I64" and "q" (64 bits), "I32", and "I" (size_t).
// - Precision 0 does not suppress the digit of a zero value ("%.0d" of 0 is
//   "0"), and the "0" flag still pads with zeros when a precision is given.
// - "-" together with "0" pads with zeros on the right ("%-05d" of 1 is
//   "10000"), and zeros from the width go in front of the radix prefix
//   ("%#08x" of 255 is "00000xff").
// - A negative precision from "*" counts as 0, not as no precision.
// - "%c", "%s", "%%" and "%p..." always pad with spaces.
// - Floating point has its own digit generator: the digits are those of the
//   double's exact value, rounded half up at the precision ("%.0f" of 0.5
//   is "1", "%.0e" of 2.5 is "3e+00"), negative zero prints without a
//   sign, "%e" of 0 is "0.000000e-01", and "g" has its own style (".5",
//   "1.e+5", "123457000"). Exponents of "e" have two digits, three when
//   needed.
// - "%p" is followed by a letter that selects a library conversion.
// - Unrecognised conversions print "%" and the character.
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kiv_test.h"

// This file hands the engine formats that no compiler check passes on
// purpose (unrecognised conversions, "I64", widths on "n", precisions on
// "%p", empty formats); the checks themselves are tested in
// tests/formatcheck/.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

// The engine into a growing string through a one-character window, so that
// every character after the first goes through the flush function.
struct GrowingWindow {
    kiv_vformatter_buff_t window;  // first: the flush gets its address
    std::string text;
    char slot;
    int flushes = 0;
};

int grow_flush(kiv_vformatter_buff_t *b) {
    auto *g = reinterpret_cast<GrowingWindow *>(b);
    // The engine calls only with the window full.
    EXPECT_EQ(b->cur_pos, b->end_pos);
    g->text += g->slot;
    ++g->flushes;
    b->cur_pos = &g->slot;
    b->end_pos = &g->slot + 1;
    return 0;
}

// Formats three ways (into a large buffer, in counting mode, and through a
// one-character window that is flushed for every character) and checks that
// they agree before returning the text.
std::string fmt(const char *format, ...) {
    va_list ap, count_ap, grow_ap;
    va_start(ap, format);
    va_copy(count_ap, ap);
    va_copy(grow_ap, ap);
    std::vector<char> buf(4096, '\x7f');
    const int n = kiv_vsnprintf(buf.data(), buf.size(), format, ap);
    const int counted = kiv_vsnprintf(nullptr, 0, format, count_ap);
    GrowingWindow g;
    g.window.cur_pos = &g.slot;
    g.window.end_pos = &g.slot + 1;
    const int grown = kiv_vformatter(grow_flush, &g.window, format, grow_ap);
    if (g.window.cur_pos != &g.slot) {
        g.text += g.slot;
    }
    va_end(grow_ap);
    va_end(count_ap);
    va_end(ap);
    const std::string text(buf.data());
    EXPECT_EQ(static_cast<size_t>(n), text.size()) << format;
    EXPECT_EQ(counted, n) << format;
    EXPECT_EQ(grown, n) << format;
    EXPECT_EQ(g.text, text) << format;
    return text;
}

struct FormatCase {
    const char *what;
    std::string got;
    std::string expected;
};

void check(const std::vector<FormatCase> &cases) {
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(Formatter, StringsCharactersAndPercent) {
    check({
        {"%5s", fmt("%5s", "ab"), "   ab"},
        {"%-5s|", fmt("%-5s|", "ab"), "ab   |"},
        {"%.1s", fmt("%.1s", "ab"), "a"},
        {"%.3s null", fmt("%.3s", static_cast<const char *>(nullptr)), "(null)"},
        {"%s null", fmt("%s", static_cast<const char *>(nullptr)), "(null)"},
        {"%.*s", fmt("%.*s|", 2, "abcdef"), "ab|"},
        {"%.*s negative", fmt("%.*s|", -1, "abc"), "|"},
        {"%*s negative width", fmt("%*s|", -4, "ab"), "ab  |"},
        {"%05s pads with spaces", fmt("%05s", "ab"), "   ab"},
        {"%c", fmt("%c", 65), "A"},
        {"%c low byte", fmt("%c", 0x141), "A"},
        {"%05c", fmt("%05c", 'x'), "    x"},
        {"%-3c|", fmt("%-3c|", 'x'), "x  |"},
        {"%5%", fmt("%5%"), "    %"},
        {"%%", fmt("100%%"), "100%"},
        {"literal", fmt("plain text"), "plain text"},
        {"empty", fmt(""), ""},
    });
}

TEST(Formatter, Integers) {
    check({
        {"%d", fmt("%d", 42), "42"},
        {"%i", fmt("%i", -42), "-42"},
        {"%05d", fmt("%05d", -5), "-0005"},
        {"%+d", fmt("%+d", 5), "+5"},
        {"% d", fmt("% d", 5), " 5"},
        {"%+ d", fmt("%+ d", 5), "+5"},
        {"%-05d", fmt("%-05d", 1), "10000"},
        {"%-05d negative", fmt("%-05d", -1), "-1000"},
        {"%.0d of 0", fmt("%.0d", 0), "0"},
        {"%05.3d", fmt("%05.3d", 5), "00005"},
        {"%8.3d", fmt("%8.3d|", -5), "    -005|"},
        {"%d min", fmt("%d", INT32_MIN), "-2147483648"},
        {"%u", fmt("%u", 4294967295u), "4294967295"},
        {"%+u has no sign", fmt("%+u", 7u), "7"},
        {"%#o", fmt("%#o", 8), "010"},
        {"%#o of 0", fmt("%#o", 0), "0"},
        {"%#.3o", fmt("%#.3o", 8), "010"},
        {"%#x of 0", fmt("%#x", 0), "0"},
        {"%#X", fmt("%#X", 255), "0XFF"},
        {"%x", fmt("%x", 0xdeadbeefu), "deadbeef"},
        {"%#.5x", fmt("%#.5x", 255), "0x000ff"},
        {"%#08x", fmt("%#08x", 255), "00000xff"},
        {"%08x", fmt("%08x", 0xbeefu), "0000beef"},
        {"%hd", fmt("%hd", 65535), "-1"},
        {"%hu", fmt("%hu", 65537), "1"},
        {"%hx", fmt("%hx", 0x12345678), "5678"},
        {"%ld", fmt("%ld", -7L), "-7"},
        {"%lx", fmt("%lx", 0xabcUL), "abc"},
        {"%I64d min", fmt("%I64d", INT64_MIN), "-9223372036854775808"},
        {"%I64d max", fmt("%I64d", INT64_MAX), "9223372036854775807"},
        {"%I64d small", fmt("%I64d", kiv_int64_t{-12}), "-12"},
        {"%I64d 32-bit edge", fmt("%I64d|%I64d", kiv_int64_t{2147483648LL}, kiv_int64_t{-2147483649LL}),
         "2147483648|-2147483649"},
        {"%I64u", fmt("%I64u", UINT64_MAX), "18446744073709551615"},
        {"%I64u 32-bit edge", fmt("%I64u", kiv_uint64_t{4294967296ULL}), "4294967296"},
        {"%I64u chunk zeros", fmt("%I64u", kiv_uint64_t{10000000000000000001ULL}), "10000000000000000001"},
        {"%I64x", fmt("%I64x", kiv_uint64_t{0x123456789abcdefULL}), "123456789abcdef"},
        {"%I64X", fmt("%I64X", kiv_uint64_t{0xFFFFFFFFULL}), "FFFFFFFF"},
        {"%I64o", fmt("%I64o", UINT64_MAX), "1777777777777777777777"},
        {"%qd reads eight bytes", fmt("%qd %d", kiv_int64_t{-1} << 40, 9), "-1099511627776 9"},
        {"%I64d then int", fmt("%I64d %d", kiv_int64_t{5}, 6), "5 6"},
        {"%lld reads eight bytes", fmt("%lld %d", kiv_int64_t{-1} << 40, 9), "-1099511627776 9"},
        {"%llu", fmt("%llu", UINT64_MAX), "18446744073709551615"},
        {"%hhd keeps the low byte", fmt("%hhd|%hhu|%hhx", 0x1ff, 0x1ff, 0x1ab), "-1|255|ab"},
        {"%zu", fmt("%zu", SIZE_MAX), std::to_string(SIZE_MAX)},
        {"%td", fmt("%td", static_cast<std::ptrdiff_t>(-3)), "-3"},
        {"%jd", fmt("%jd", static_cast<std::intmax_t>(INT64_MIN)), "-9223372036854775808"},
        {"%I32d", fmt("%I32d %d", -5, 6), "-5 6"},
        {"%Iu is size_t", fmt("%Iu %d", SIZE_MAX, 6), std::to_string(SIZE_MAX) + " 6"},
        {"%*d", fmt("%*d|", 4, 7), "   7|"},
        {"%-*d", fmt("%*d|", -4, 7), "7   |"},
        {"%.*d", fmt("%.*d", 3, 7), "007"},
    });
}

TEST(Formatter, UnrecognisedAndEnds) {
    check({
        {"%y", fmt("%y|%d", 3), "%y|3"},
        {"%5y", fmt("%5y|"), "   %y|"},
        {"%hy loses the prefix", fmt("%hy"), "%y"},
        {"%I6d is not a prefix", fmt("%I6d"), "%I6d"},
        {"trailing %", fmt("abc%"), "abc"},
        {"trailing %-5", fmt("abc%-5"), "abc"},
        {"trailing %l", fmt("abc%l"), "abc"},
        {"trailing %p", fmt("abc%p"), "abc"},
        // Bytes from 0x80 up are not letters and never reach a character
        // class function with a negative value.
        {"%\\xe9", fmt("%\xe9|"), "%\xe9|"},
        {"%-\\xe9", fmt("%-3\xe9|"), "%\xe9 |"},
    });
}

TEST(Formatter, CountConversion) {
    int n = -1;
    short h = -1;
    long l = -1;
    kiv_int64_t q = -1;
    EXPECT_EQ(fmt("abc%n%hn%ln%I64nde", &n, &h, &l, &q), "abcde");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(l, 3);
    EXPECT_EQ(q, 3);
    // A width on "n" pads nothing.
    EXPECT_EQ(fmt("%s%10n|", "abcdefghijkl", &n), "abcdefghijkl|");
    EXPECT_EQ(n, 12);
    EXPECT_EQ(fmt("%-10n|", &n), "|");
    EXPECT_EQ(n, 0);
}

// Digits of doubles come from the library's generator, which works on the
// exact binary value in integer arithmetic: the x87 and SSE builds agree.
TEST(Formatter, FloatingPoint) {
    check({
        {"%f", fmt("%f", 3.14159), "3.141590"},
        {"%e", fmt("%e", 12345.678), "1.234568e+04"},
        {"%E", fmt("%E", 12345.678), "1.234568E+04"},
        {"%.2f just below", fmt("%.2f", 2.675), "2.67"},
        {"%.0f", fmt("%.0f", 1.5), "2"},
        {"%#.0f", fmt("%#.0f", 1.5), "2."},
        {"%#.0f below 1", fmt("%#.0f|%#.0f", 0.4, 0.0), "0.|0."},
        {"%#.0e", fmt("%#.0e", 5.0), "5.e+00"},
        {"%#g adds the point", fmt("%#g|%#g|%#G", 1.0, 0.0, 1e20), "1.|0.|1.E+20"},
        {"%.0f half up", fmt("%.0f|%.0f", 0.5, 2.5), "1|3"},
        {"%.0f small", fmt("%.0f", 0.3), "0"},
        {"%.3f", fmt("%.3f", 0.0123), "0.012"},
        {"%.2f tiny", fmt("%.2f|%.1f", 0.001, 0.0001), "0.00|0.0"},
        {"%f of 0", fmt("%f", 0.0), "0.000000"},
        {"%f of -0", fmt("%f", -0.0), "0.000000"},
        {"%5.2f", fmt("%5.2f", 2.0), " 2.00"},
        {"%08.2f", fmt("%08.2f", -3.5), "-0003.50"},
        {"%+.1f", fmt("%+.1f", 3.25), "+3.3"},
        {"% .1f", fmt("% .1f", 3.0), " 3.0"},
        {"%-8.1f|", fmt("%-8.1f|", 3.0), "3.0     |"},
        {"%f carry", fmt("%.2f", 9.999), "10.00"},
        {"%.1f 1e22", fmt("%.1f", 1e22), "10000000000000000000000.0"},
        {"%e of 0", fmt("%e", 0.0), "0.000000e-01"},
        {"%e carry", fmt("%e", 9.9999999), "1.000000e+01"},
        {"%.0e", fmt("%.0e|%#.0e", 12345.0, 12345.0), "1e+04|1.e+04"},
        {"%e small", fmt("%e", 0.000123), "1.230000e-04"},
        {"%e large exponent", fmt("%e", 1e300), "1.000000e+300"},
        {"%.2e denormal", fmt("%.2e", 5e-324), "4.94e-324"},
        {"%e negative", fmt("%e", -2.5), "-2.500000e+00"},
        {"%lf reads a double", fmt("%lf %d", 1.25, 3), "1.250000 3"},
        {"%g .5", fmt("%g", 0.5), ".5"},
        {"%g .0001", fmt("%g", 0.0001), ".0001"},
        {"%g 1.e+5", fmt("%g", 100000.0), "1.e+5"},
        {"%g 1.e-5", fmt("%g", 0.00001), "1.e-5"},
        {"%g 123457000", fmt("%g", 123456789.0), "123457000"},
        {"%g 12345.7", fmt("%g", 12345.678), "12345.7"},
        {"%g 0", fmt("%g", 0.0), "0"},
        {"%g negative", fmt("%g|%08g", -0.5, -0.5), "-.5|-00000.5"},
        {"%+g", fmt("%+g", 2.0), "+2"},
        {"%#g", fmt("%#g|%#g", 2.0, 0.5), "2.|.5"},
        {"%.0g", fmt("%.0g", 2.5), "3"},
        {"%G", fmt("%G", 1e-10), "1.E-10"},
        {"%g e+100", fmt("%g", 1e100), "1.e+100"},
        {"%.15g", fmt("%.15g", 0.1), ".1"},
        // The double nearest 0.1 lies just above it.
        {"%.17g", fmt("%.17g", 0.1), ".10000000000000001"},
        {"%.0e tie", fmt("%.0e|%.0e", 2.5, 0.125), "3e+00|1e-01"},
        {"%.2f tie", fmt("%.2f|%.1f", 0.125, 0.25), "0.13|0.3"},
        {"%.17g integer", fmt("%.17g", 8274784298018273.0), "8274784298018273"},
        {"%.15e", fmt("%.15e", 2.252e+23), "2.252000000000000e+23"},
        {"%f above 2^53", fmt("%f", 9007199254740994.0), "9007199254740994.000000"},
        {"%.20f", fmt("%.20f", 0.1), "0.10000000000000000555"},
        {"%.3e below 1", fmt("%.3e", 0.00098765), "9.877e-04"},
    });
}

TEST(Formatter, InfinityAndNan) {
    const double inf = HUGE_VAL;
    const double nan = std::nan("");
    check({
        {"%f inf", fmt("%f", inf), "inf"},
        {"%5.1f -inf", fmt("%5.1f", -inf), " -inf"},
        {"%+e inf", fmt("%+e", inf), "+inf"},
        {"%E inf", fmt("%E", inf), "INF"},
        {"% f nan", fmt("% f", nan), " nan"},
        {"%G nan", fmt("%G", nan), "NAN"},
        {"%g -inf", fmt("%g", -inf), "-inf"},
        {"%#g inf", fmt("%#g|%#f", inf, inf), "inf|inf"},
        {"%-6e|", fmt("%-6e|", inf), "inf   |"},
        // The "0" flag pads numbers; a text without digits gets spaces.
        {"%06f -inf", fmt("%06f", -inf), "  -inf"},
        {"%06g nan", fmt("%06g", nan), "   nan"},
    });
}

TEST(Formatter, PrecisionLimitsOfTheGenerator) {
    // At most 78 digits: after the point for "f", significant for "e" and
    // "g".
    const std::string f = fmt("%.100f", 1.0 / 3);
    EXPECT_EQ(f.size(), 2u + 78u);
    EXPECT_EQ(f.substr(0, 18), "0.3333333333333333");
    EXPECT_EQ(fmt("%.78f", 12.3).size(), 3u + 78u);
    const std::string e = fmt("%.100e", 1.0 / 3);
    EXPECT_EQ(e, "3." + fmt("%.78f", 1.0 / 3).substr(3) + "e-01");
    // "g" precision above 78 is bounded to 78 significant digits.
    EXPECT_EQ(fmt("%.100g", 1.0 / 3), fmt("%.78g", 1.0 / 3));
    // The exact binary value has 54 significant digits; "g" drops the zeros
    // after them.
    EXPECT_EQ(fmt("%.78g", 1.0 / 3), ".333333333333333314829616256247390992939472198486328125");
    // A precision too large for an int stays a large precision.
    EXPECT_EQ(fmt("%.4294967295f", 0.5), fmt("%.78f", 0.5));
    EXPECT_EQ(fmt("%.3000000000e", 0.5), fmt("%.78e", 0.5));
}

TEST(Formatter, LargeMagnitudesKeepTheirDigits) {
    // Every integer digit is exact, however large the value.
    EXPECT_EQ(fmt("%f", 18446744073709551616.0), "18446744073709551616.000000");
    const std::string big = fmt("%f", 1e300);
    ASSERT_EQ(big.size(), 301u + 7u);
    EXPECT_EQ(big.substr(0, 40), "1000000000000000052504760255204420248704");
    EXPECT_EQ(big.substr(301), ".000000");
    const std::string max = fmt("%.2f", DBL_MAX);
    ASSERT_EQ(max.size(), 309u + 3u);
    EXPECT_EQ(max.substr(0, 40), "1797693134862315708145274237317043567980");
    EXPECT_EQ(max.substr(296), "6184124858368.00");
    EXPECT_EQ(fmt("%.3e", DBL_MAX), "1.798e+308");
    // A power of two has one significant bit: its exponent alone places it.
    const std::string two1023 = fmt("%.0f", std::ldexp(1.0, 1023));
    ASSERT_EQ(two1023.size(), 308u);
    EXPECT_EQ(two1023.substr(288), "17678164812112068608");
    EXPECT_EQ(fmt("%.3e", std::ldexp(1.0, 1023)), "8.988e+307");
    EXPECT_EQ(fmt("%g", -DBL_MAX), "-1.79769e+308");
    EXPECT_EQ(fmt("%.1f", 1e80),
              "100000000000000000026609864708367276537402401181200809098131977453489758916313088.0");
}

// Directives over a grid of doubles (any bit pattern, the magnitudes programs
// print, short decimals, exact binary ties, integers around 2^53 and 2^64,
// extremes) and precisions up to beyond the 78-digit limit. The expected
// texts come from Python's decimal module: the exact value of each double,
// rounded half up (tests/strings/gen_fp_vectors.py).
TEST(Formatter, DigitsAreThoseOfTheExactValue) {
    struct Vector {
        unsigned long long bits;
        const char *format;
        const char *text;
    };
    static const Vector vectors[] = {
#include "fp_vectors.inc"
    };
    int failures = 0;
    for (const Vector &v : vectors) {
        double x;
        std::memcpy(&x, &v.bits, sizeof x);
        const std::string got = fmt(v.format, x);
        if (got != v.text && ++failures <= 20) {
            ADD_FAILURE() << v.format << " of bits 0x" << std::hex << v.bits << ": got \"" << got
                          << "\", want \"" << v.text << "\"";
        }
    }
    EXPECT_EQ(failures, 0) << "of " << sizeof vectors / sizeof vectors[0] << " vectors";
}

TEST(Formatter, ZeroFillIsBoundedAndTheRadixPrefixFits) {
    const std::string x = fmt("%#.511x", 255u);
    ASSERT_EQ(x.size(), 513u);
    EXPECT_EQ(x.substr(0, 4), "0x00");
    EXPECT_EQ(x.substr(511), "ff");
    const std::string big = fmt("%#.9999X", 1u);
    ASSERT_EQ(big.size(), 513u);
    EXPECT_EQ(big.substr(0, 3), "0X0");
    const std::string d = fmt("%+.600d", 7);
    ASSERT_EQ(d.size(), 512u);
    EXPECT_EQ(d.substr(0, 3), "+00");
    EXPECT_EQ(fmt("%#.600o", 8u).size(), 511u);
}

TEST(Formatter, PointerConversions) {
    const unsigned char addr[4] = {192, 168, 1, 20};
    void *handle = reinterpret_cast<void *>(static_cast<std::uintptr_t>(0x1234));
    const kiv_status_t eof = KIV_EOF;
    const kiv_uint32_t b = 1536;
    const kiv_off_t f = kiv_off_t{3} << 40;
    const kiv_size_t s = 10189;
    check({
        {"%pA", fmt("%pA", addr), "192.168.1.20"},
        {"%.5pA", fmt("%.5pA", addr), "192.1"},
        {"%16pA", fmt("%16pA|", addr), "    192.168.1.20|"},
        {"%pA null", fmt("%.2pA", static_cast<void *>(nullptr)), "(null)"},
        {"%pT", fmt("%pT", &handle), "4660"},
        {"%pt", fmt("%pt", &handle), "1234"},
        {"%.2pt", fmt("%.2pt", &handle), "12"},
        {"%pT null", fmt("%pT|%pt", static_cast<void *>(nullptr), static_cast<void *>(nullptr)),
         "(null)|(null)"},
        {"%pp", fmt("%pp", handle), "1234"},
        {"%pp null", fmt("%pp", static_cast<void *>(nullptr)), "0"},
        {"%-6pp|", fmt("%-6pp|", handle), "1234  |"},
        {"%06pp pads with spaces", fmt("%06pp", handle), "  1234"},
        {"%.1pp ignores precision", fmt("%.1pp", handle), "1234"},
        {"%pm", fmt("%pm", &eof), "End of file found"},
        {"%.3pm ignores precision", fmt("%.3pm", &eof), "End of file found"},
        {"%pm null", fmt("%pm", static_cast<void *>(nullptr)), "(null)"},
        {"%pB", fmt("%pB", &b), "1.5K"},
        {"%pF", fmt("%pF", &f), "3.0T"},
        {"%pS", fmt("%pS", &s), " 10K"},
        {"%pB null",
         fmt("%pB|%pF|%pS", static_cast<void *>(nullptr), static_cast<void *>(nullptr),
             static_cast<void *>(nullptr)),
         "  0 |  0 |  0 "},
        {"%6pB", fmt("%6pB|", &b), "  1.5K|"},
        {"%pz", fmt("%pz|%d", static_cast<void *>(nullptr), 7), "bogus %p|7"},
        {"%10pz", fmt("%10pz|", static_cast<void *>(nullptr)), "  bogus %p|"},
        // The socket-address conversion consumes its argument like the
        // others (its texts are tested with the socket addresses).
        {"%pI null", fmt("%pI|%d", static_cast<void *>(nullptr), 7), "(null)|7"},
    });
}

TEST(Formatter, ErrorTextOfStatus) {
    // The text of any code, no longer than the 511 bytes the engine gives it.
    const kiv_status_t code = KIV_FROM_OS_ERROR(2);
    char expected[512];
    kiv_strerror(code, expected, 511);
    EXPECT_EQ(fmt("%pm", &code), expected);
}

// ---------------------------------------------------------------------------
// The flush contract

// A four-character window that is emptied into a string on every flush.
struct MovingWindow {
    kiv_vformatter_buff_t window;  // first: the flush gets its address
    char area[4];
    std::string flushed;
    int calls = 0;
};

int moving_flush(kiv_vformatter_buff_t *b) {
    auto *m = reinterpret_cast<MovingWindow *>(b);
    EXPECT_EQ(b->cur_pos, m->area + sizeof(m->area));
    m->flushed.append(m->area, static_cast<size_t>(b->cur_pos - m->area));
    ++m->calls;
    b->cur_pos = m->area;
    return 0;
}

int vformat(int (*flush)(kiv_vformatter_buff_t *), kiv_vformatter_buff_t *window, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = kiv_vformatter(flush, window, format, ap);
    va_end(ap);
    return n;
}

TEST(FlushContract, AFullWindowIsFlushedOnlyWhenACharacterIsDue) {
    MovingWindow m;
    m.window.cur_pos = m.area;
    m.window.end_pos = m.area + sizeof(m.area);
    // 10 characters: flushed after the 4th and the 8th, the last 2 left in
    // the window for the caller.
    EXPECT_EQ(vformat(moving_flush, &m.window, "%s%5d", "abcde", 42), 10);
    EXPECT_EQ(m.calls, 2);
    EXPECT_EQ(m.flushed, "abcde   ");
    EXPECT_EQ(m.window.cur_pos, m.area + 2);
    EXPECT_EQ(std::string(m.area, 2), "42");

    // An exact fit ends with a full window and no flush.
    MovingWindow exact;
    exact.window.cur_pos = exact.area;
    exact.window.end_pos = exact.area + sizeof(exact.area);
    EXPECT_EQ(vformat(moving_flush, &exact.window, "%s", "wxyz"), 4);
    EXPECT_EQ(exact.calls, 0);
    EXPECT_EQ(exact.window.cur_pos, exact.window.end_pos);
}

// A flush that moves the window to another buffer on every call.
struct RelocatingWindow {
    kiv_vformatter_buff_t window;
    char buffers[8][3];
    int next = 1;
};

int relocating_flush(kiv_vformatter_buff_t *b) {
    auto *r = reinterpret_cast<RelocatingWindow *>(b);
    if (r->next == 8) {
        return 1;
    }
    b->cur_pos = r->buffers[r->next];
    b->end_pos = r->buffers[r->next] + 3;
    ++r->next;
    return 0;
}

TEST(FlushContract, TheWindowMayMoveElsewhere) {
    RelocatingWindow r;
    r.window.cur_pos = r.buffers[0];
    r.window.end_pos = r.buffers[0] + 3;
    EXPECT_EQ(vformat(relocating_flush, &r.window, "%s-%04x", "abcdefg", 0xbeefu), 12);
    std::string joined;
    for (int i = 0; i < r.next; ++i) {
        joined.append(r.buffers[i],
                      i + 1 < r.next ? 3 : static_cast<size_t>(r.window.cur_pos - r.buffers[i]));
    }
    EXPECT_EQ(joined, "abcdefg-beef");
}

int failing_flush(kiv_vformatter_buff_t *) {
    return 1;
}

TEST(FlushContract, AFailingFlushStopsAtTheFirstCharacterBeyondTheWindow) {
    struct Case {
        const char *format;
        size_t room;
    } cases[] = {{"abcdef%n", 3}, {"%s%n", 2}, {"%8d%n", 5}, {"%-8d%n", 5}, {"%.3f%n", 2}, {"ab%n", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        char area[16];
        std::memset(area, '#', sizeof(area));
        kiv_vformatter_buff_t w{area, area + c.room};
        int n = -7;
        const char *arg_text = "hello";
        int rc;
        if (std::strncmp(c.format, "%s", 2) == 0) {
            rc = vformat(failing_flush, &w, c.format, arg_text, &n);
        } else if (std::strchr(c.format, 'f') != nullptr) {
            rc = vformat(failing_flush, &w, c.format, 3.25, &n);
        } else if (c.format[0] == '%') {
            rc = vformat(failing_flush, &w, c.format, 12, &n);
        } else {
            rc = vformat(failing_flush, &w, c.format, &n);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(w.cur_pos, area + c.room);  // the full position
        EXPECT_EQ(area[c.room], '#');         // nothing stored beyond it
        EXPECT_EQ(n, -7);                     // no argument consumed after it
    }
}

int unexpected_flush(kiv_vformatter_buff_t *) {
    ADD_FAILURE() << "flush called in counting mode";
    return 1;
}

TEST(FlushContract, CountingModeStoresNothingAndNeverFlushes) {
    kiv_vformatter_buff_t w{nullptr, nullptr};
    int n = 0;
    EXPECT_EQ(vformat(unexpected_flush, &w, "%s=%5d%n!", "key", 12, &n), 10);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(w.cur_pos, nullptr);
}

// ---------------------------------------------------------------------------
// The bounded printers

TEST(BoundedPrinters, LengthsZeroAndOne) {
    EXPECT_EQ(kiv_snprintf(nullptr, 0, "%s-%d", "abc", 12345), 9);
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(kiv_snprintf(buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(kiv_snprintf(buf, 1, "abc"), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(kiv_snprintf(buf, 1, ""), 0);
}

TEST(BoundedPrinters, Truncation) {
    char buf[10];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(kiv_snprintf(buf, sizeof(buf), "%s", "0123456789a"), 9);
    EXPECT_STREQ(buf, "012345678");
    EXPECT_EQ(kiv_snprintf(buf, sizeof(buf), "%s", "012345678"), 9);
    EXPECT_STREQ(buf, "012345678");
    EXPECT_EQ(kiv_snprintf(buf, sizeof(buf), "%d", 12345678), 8);
    EXPECT_STREQ(buf, "12345678");
    EXPECT_EQ(kiv_snprintf(buf, sizeof(buf), "%12d", 1), 9);
    EXPECT_STREQ(buf, "         ");
}

int call_vsnprintf(char *buf, kiv_size_t len, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = kiv_vsnprintf(buf, len, format, ap);
    va_end(ap);
    return n;
}

// Callers size buffers from the count: a text too long for an int is
// reported as -1, never as a wrapped length.
TEST(BoundedPrinters, CountsThatDoNotFitAnInt) {
    EXPECT_EQ(kiv_snprintf(nullptr, 0, "%2147483647d", 5), 2147483647);
    EXPECT_EQ(kiv_snprintf(nullptr, 0, "%2147483647d%d", 5, 5), -1);
    EXPECT_EQ(kiv_snprintf(nullptr, 0, "%2147483647d%2147483647d", 5, 5), -1);
    EXPECT_EQ(kiv_snprintf(nullptr, 0, "%2147483647d%2147483647d%2147483647d", 5, 5, 5), -1);
    EXPECT_EQ(kiv_snprintf(nullptr, 0, "%4294967295d", 5), -1);
    // "%I64n" sees the whole 64-bit count.
    kiv_int64_t n = 0;
    EXPECT_EQ(kiv_snprintf(nullptr, 0, "%2147483647d%2147483647d%I64n", 5, 5, &n), -1);
    EXPECT_EQ(n, kiv_int64_t{4294967294});
    // With a destination the buffer is filled as far as it goes.
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(kiv_snprintf(buf, sizeof buf, "%2147483647d%2147483647d", 5, 5), 15);
    EXPECT_EQ(std::string(buf), std::string(15, ' '));
}

TEST(BoundedPrinters, VariableArgumentListForm) {
    char buf[8];
    EXPECT_EQ(call_vsnprintf(buf, sizeof(buf), "%d/%s", 7, "seven"), 7);
    EXPECT_STREQ(buf, "7/seven");
    EXPECT_EQ(call_vsnprintf(nullptr, 0, "%d/%s!", 7, "seven"), 8);
}

// ---------------------------------------------------------------------------
// Size texts

TEST(SizeText, FourCharacters) {
    struct Case {
        kiv_off_t size;
        const char *text;
    } cases[] = {
        {-1, "  - "},
        {INT64_MIN, "  - "},
        {0, "  0 "},
        {972, "972 "},
        {973, "1.0K"},
        {1023, "1.0K"},
        {1536, "1.5K"},
        {10188, "9.9K"},
        {10189, " 10K"},
        {1048575, "1.0M"},
        {1048576, "1.0M"},
        {kiv_off_t{5} << 30, "5.0G"},
        {(kiv_off_t{1} << 40) * 100, "100T"},
        {kiv_off_t{1} << 50, "1.0P"},
        {(kiv_off_t{1} << 50) * 972, "972P"},
        {(kiv_off_t{1} << 50) * 973, "1.0E"},
        {kiv_off_t{7} << 60, "7.0E"},
        {INT64_MAX, "8.0E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        char buf[5];
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(kiv_strfsize(c.size, buf), buf);
        EXPECT_STREQ(buf, c.text);
    }
}

// ---------------------------------------------------------------------------
// The C run-time as oracle

// msvcrt's own _snprintf, called deliberately: with libstdc++ mingw routes
// the standard name snprintf to its own implementation, while _snprintf is
// always the system C library's. It returns -1 on truncation, so it gets a
// buffer that is never too small here. Natively the C library's vsnprintf
// follows the same rules for these conversions.
#if !defined(_WIN32)
#define _vsnprintf vsnprintf
#endif
std::string crt(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = _vsnprintf(buf, sizeof(buf) - 1, format, ap);
    va_end(ap);
    buf[n < 0 ? 0 : n] = '\0';
    return buf;
}

std::string kiv(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    kiv_vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

// Every combination of flags, widths and precisions on integers, with the
// size prefixes that both understand. Left out are the combinations where
// this engine is meant to differ (see the top of the file): "0" with a
// precision, and precision 0 on a zero value.
TEST(CrtOracle, IntegerDirectives) {
    const char *flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#", "+ "};
    const char *widths[] = {"", "1", "6", "13"};
    const char *precisions[] = {"", ".", ".0", ".1", ".4", ".12"};
    const char *conversions = "diuoxX";
    const kiv_int32_t values32[] = {0, 1, -1, 7, -42, 255, 65535, 123456, INT32_MAX, INT32_MIN};
    const kiv_int64_t values64[] = {0,         -1,        4294967295LL,         4294967296LL, -2147483649LL,
                                    INT64_MAX, INT64_MIN, 1000000000000000000LL};
    int compared = 0;
    for (const char *flags : flag_sets) {
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                const bool has_precision = precision[0] == '.';
                if (has_precision && std::strchr(flags, '0') != nullptr) {
                    continue;
                }
                const bool zero_and_radix =
                    std::strchr(flags, '0') != nullptr && std::strchr(flags, '#') != nullptr;
                for (const char *conv = conversions; *conv != '\0'; ++conv) {
                    if (zero_and_radix && (*conv == 'x' || *conv == 'X')) {
                        continue;
                    }
#if defined(_WIN32)
                    for (const char *size : {"", "h", "l", "I64"}) {
                        const std::string f = std::string("%") + flags + width + precision + size + *conv;
                        const std::string &cf = f;
#else
                    // Natively long is 64 bits and the C library spells the
                    // 64-bit prefix "ll".
                    for (const char *size : {"", "h", "I64"}) {
                        const std::string f = std::string("%") + flags + width + precision + size + *conv;
                        const std::string cf = std::string("%") + flags + width + precision +
                                               (std::strcmp(size, "I64") == 0 ? "ll" : size) + *conv;
#endif
                        const bool zero_precision =
                            std::strcmp(precision, ".") == 0 || std::strcmp(precision, ".0") == 0;
                        if (std::strcmp(size, "I64") == 0) {
                            for (kiv_int64_t v : values64) {
                                if (zero_precision && v == 0) {
                                    continue;
                                }
                                SCOPED_TRACE(f + " of " + std::to_string(v));
                                EXPECT_EQ(kiv(f.c_str(), v), crt(cf.c_str(), v));
                                ++compared;
                            }
                        } else {
                            for (kiv_int32_t v : values32) {
                                const bool zero_value = *size == 'h' ? static_cast<short>(v) == 0 : v == 0;
                                if (zero_precision && zero_value) {
                                    continue;
                                }
                                SCOPED_TRACE(f + " of " + std::to_string(v));
                                EXPECT_EQ(kiv(f.c_str(), v), crt(cf.c_str(), v));
                                ++compared;
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 10000);
}

// The C99 size modifiers against a C99 printf: mingw-w64's own on Windows
// (msvcrt knows none of "hh", "j", "z", "t"), the C library's natively.
#if defined(_WIN32)
#define c99_vsnprintf __mingw_vsnprintf
#else
#define c99_vsnprintf vsnprintf
#endif
std::string c99(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = c99_vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    buf[n < 0 ? 0 : n] = '\0';
    return buf;
}

TEST(C99Oracle, SizeModifiers) {
    const char *flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", " 0"};
    const char *widths[] = {"", "3", "22"};
    const char *precisions[] = {"", ".1", ".5", ".21"};
    const int chars[] = {0, 1, -1, 127, -128, 255, 300, -129, 65535};
    const long long longs[] = {0, -1, 4294967296LL, -2147483649LL, INT64_MAX, INT64_MIN};
    const std::ptrdiff_t diffs[] = {0, 1, -1, PTRDIFF_MAX, PTRDIFF_MIN};
    const std::size_t sizes[] = {0, 1, 4096, SIZE_MAX};
    int compared = 0;
    for (const char *flags : flag_sets) {
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                if (precision[0] == '.' && std::strchr(flags, '0') != nullptr) {
                    continue;  // "0" with a precision: this engine differs on purpose
                }
                for (const char *conv = "diuoxX"; *conv != '\0'; ++conv) {
                    if (std::strchr(flags, '0') != nullptr && std::strchr(flags, '#') != nullptr) {
                        continue;
                    }
                    const bool is_signed = *conv == 'd' || *conv == 'i';
                    // mingw-w64's printf puts the blank of " " before an
                    // unsigned "u" too, which C gives signed conversions
                    // only (msvcrt agrees with this engine in the grid).
                    if (*conv == 'u' && std::strchr(flags, ' ') != nullptr) {
                        continue;
                    }
                    const std::string head = std::string("%") + flags + width + precision;
                    // No precision here is 0, where this engine differs.
                    const auto same = [&](const std::string &f, auto v) {
                        SCOPED_TRACE(f + " of " + std::to_string(v));
                        EXPECT_EQ(kiv(f.c_str(), v), c99(f.c_str(), v));
                        ++compared;
                    };
                    for (int v : chars) {
                        same(head + "hh" + *conv, v);
                    }
                    for (long long v : longs) {
                        same(head + "ll" + *conv, v);
                        same(head + "j" + *conv, static_cast<std::intmax_t>(v));
                    }
                    for (std::ptrdiff_t v : diffs) {
                        same(head + "t" + *conv, v);
                    }
                    for (std::size_t v : sizes) {
                        if (is_signed) {
                            same(head + "z" + *conv, static_cast<std::ptrdiff_t>(v));
                        } else {
                            same(head + "z" + *conv, v);
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 5000);
}

// The library's "I32" and "I" read what C99 reads without a prefix and with
// "z"; "I64" what it reads with "ll".
TEST(C99Oracle, LibraryPrefixesReadLikeTheirC99Twins) {
    EXPECT_EQ(kiv("%I32d|%I32x", INT32_MIN, 0xdeadbeefu), c99("%d|%x", INT32_MIN, 0xdeadbeefu));
    EXPECT_EQ(kiv("%Iu|%Id|%Ix", SIZE_MAX, static_cast<std::ptrdiff_t>(-5), std::size_t{255}),
              c99("%zu|%zd|%zx", SIZE_MAX, static_cast<std::ptrdiff_t>(-5), std::size_t{255}));
    EXPECT_EQ(kiv("%I64d|%qu", INT64_MIN, UINT64_MAX), c99("%lld|%llu", INT64_MIN, UINT64_MAX));
}

TEST(C99Oracle, TheExampleThatPrintedGarbage) {
    EXPECT_EQ(fmt("%lld next=%d", 5000000000LL, 42), "5000000000 next=42");
    EXPECT_EQ(
        fmt("%zu files, %td apart, %jd total", std::size_t{3}, std::ptrdiff_t{-2}, std::intmax_t{1} << 40),
        "3 files, -2 apart, 1099511627776 total");
}

TEST(C99Oracle, CountConversionsStoreTheirWidth) {
    signed char hh = 99;
    long long ll = -1;
    std::intmax_t j = -1;
    std::size_t z = 7;
    std::ptrdiff_t t = -1;
    struct {
        signed char c;
        char after[3];
    } narrow = {99, {'a', 'b', 'c'}};
    EXPECT_EQ(fmt("abcd%hhn%lln%jn%zn%tn|%hhn", &hh, &ll, &j, &z, &t, &narrow.c), "abcd|");
    EXPECT_EQ(hh, 4);
    EXPECT_EQ(ll, 4);
    EXPECT_EQ(j, 4);
    EXPECT_EQ(z, 4u);
    EXPECT_EQ(t, 4);
    EXPECT_EQ(narrow.c, 5);
    EXPECT_EQ(std::string(narrow.after, 3), "abc");  // one byte stored, no more
}

// Characters and strings with the flags, widths and precisions whose meaning
// C defines for them, and "*" for width and precision.
TEST(CrtOracle, CharacterAndStringDirectives) {
    const char *widths[] = {"", "1", "3", "9"};
    const char *precisions[] = {"", ".", ".0", ".2", ".5", ".20"};
    const char *strings[] = {"", "a", "abc", "a longer text"};
    for (const char *flags : {"", "-"}) {
        for (const char *width : widths) {
            const std::string c = std::string("|%") + flags + width + "c|";
            SCOPED_TRACE(c);
            EXPECT_EQ(kiv(c.c_str(), 'q'), crt(c.c_str(), 'q'));
            for (const char *precision : precisions) {
                const std::string s = std::string("|%") + flags + width + precision + "s|";
                for (const char *text : strings) {
                    SCOPED_TRACE(s + " of \"" + text + "\"");
                    EXPECT_EQ(kiv(s.c_str(), text), crt(s.c_str(), text));
                }
            }
        }
    }
    for (int width : {-7, -1, 0, 2, 8}) {
        for (int precision : {0, 1, 4}) {
            SCOPED_TRACE(std::to_string(width) + " " + std::to_string(precision));
            EXPECT_EQ(kiv("|%*.*s|%*d|", width, precision, "abcdef", width, 42),
                      crt("|%*.*s|%*d|", width, precision, "abcdef", width, 42));
        }
    }
}

}  // namespace
