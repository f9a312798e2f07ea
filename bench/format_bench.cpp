// The formatter against the C run-time's _snprintf, stb_sprintf and fmt on
// the same directives. Floating-point rows format thousands of different
// doubles: one constant value would let every side's caches and branch
// predictors learn its digits.
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>
#define FMT_HEADER_ONLY
#include <fmt/format.h>

#include <cmath>
#include <random>

#include "bench.h"
#include "kiv.h"

namespace {

// Doubles of every kind a program prints: random significant digits at
// magnitudes from 1e-6 to 1e9, either sign, and a share of short decimals
// (prices, measurements) whose binary value lies just off a tie.
std::vector<double> make_doubles(size_t n) {
    // The fixed seed gives the same values on every run, so results can be compared between runs.
    std::mt19937_64 rng(4242);
    std::uniform_real_distribution<double> mant(1.0, 10.0);
    std::uniform_int_distribution<int> exp10(-6, 9);
    std::vector<double> v;
    for (size_t i = 0; i < n; ++i) {
        double x;
        // Every fourth value (i = 3, 7, 11 and so on) is a decimal with at most two places, from
        // 0.00 to 99,999.99: a draw of 1234567 becomes 12345.67.
        if (i % 4 == 3) {
            x = static_cast<double>(rng() % 10000000) / 100.0;
        } else {
            // Mantissa and exponent are drawn apart, so each power of ten is equally likely. One
            // uniform draw over the whole range would yield almost nothing but large numbers.
            x = mant(rng) * std::pow(10.0, exp10(rng));
        }
        // The lowest bit of a further draw picks the sign.
        v.push_back((rng() & 1) ? -x : x);
    }
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    const long n = bench::tiny ? 10 : 200000;
    std::vector<bench::Row> rows;
    char buf[256];

    const std::vector<double> doubles = make_doubles(4096);
    // Works as a cheap remainder because the size is a power of two: with 4096 values the mask is
    // 4095, and i = 4097 reads element 1. This keeps a division out of the timed loops, which pass
    // over the array about 49 times in 200,000 steps. A size that is not a power of two would skip
    // elements.
    const size_t mask = doubles.size() - 1;
    rows.push_back(bench::compare(
        "formatter", "kiv_snprintf \"%s %d %5.2f %08x %I64d %c\", varying doubles", "msvcrt _snprintf",
        "<= 0.8", n,
        [&] {
            for (long i = 0; i < n; ++i) {
                // The last number is cast before it is multiplied, since long has 32 bits on
                // Windows and the product leaves that range from i = 2148 on. %I64d also expects a
                // 64-bit argument.
                kiv_snprintf(buf, sizeof buf, "%s %d %5.2f %08x %I64d %c", "name", static_cast<int>(i),
                             doubles[static_cast<size_t>(i) & mask], 0xbeefu,
                             static_cast<long long>(i) * 1000003, 'x');
                bench::keep(buf);
            }
        },
        [&] {
            for (long i = 0; i < n; ++i) {
                _snprintf(buf, sizeof buf, "%s %d %5.2f %08x %I64d %c", "name", static_cast<int>(i),
                          doubles[static_cast<size_t>(i) & mask], 0xbeefu,
                          static_cast<long long>(i) * 1000003, 'x');
                bench::keep(buf);
            }
        }));

    // One directive on 4096 varying doubles, against each peer.
    struct FloatCase {
        // The same directive in two notations: the printf form serves kiv, stb_sprintf and
        // _snprintf, the brace form serves fmt. The two must ask for the same output, or the row
        // would compare different work.
        const char *printf_format, *fmt_format;
    };
    const FloatCase float_cases[] = {{"%f", "{:f}"}, {"%.2f", "{:.2f}"}, {"%e", "{:e}"}, {"%g", "{:g}"}};
    for (const FloatCase &fc : float_cases) {
        const char *f = fc.printf_format;
        const std::string what = std::string("\"") + f + "\" of 4096 varying doubles";
        // Shared by the three comparisons below. Each compare call runs it again, so every row has
        // kiv samples taken in turn with its own peer.
        auto kiv_run = [&] {
            for (long i = 0; i < n; ++i) {
                kiv_snprintf(buf, sizeof buf, f, doubles[static_cast<size_t>(i) & mask]);
                bench::keep(buf);
            }
        };
        rows.push_back(bench::compare("formatter", what.c_str(), "stb_sprintf", "<= 1.0", n, kiv_run, [&] {
            for (long i = 0; i < n; ++i) {
                stbsp_snprintf(buf, sizeof buf, f, doubles[static_cast<size_t>(i) & mask]);
                bench::keep(buf);
            }
        }));
        // With an empty target, print shows a dash in the last column.
        rows.push_back(bench::compare("formatter", what.c_str(), "msvcrt _snprintf", "", n, kiv_run, [&] {
            for (long i = 0; i < n; ++i) {
                _snprintf(buf, sizeof buf, f, doubles[static_cast<size_t>(i) & mask]);
                bench::keep(buf);
            }
        }));
        rows.push_back(bench::compare("formatter", what.c_str(), "fmt::format_to_n", "", n, kiv_run, [&] {
            for (long i = 0; i < n; ++i) {
                // format_to_n writes no terminator, so one byte is held back for the zero stored
                // through r.out, which points just past the last character written. fmt::runtime
                // is needed because the format comes from a variable and cannot be checked at
                // compile time.
                auto r = fmt::format_to_n(buf, sizeof buf - 1, fmt::runtime(fc.fmt_format),
                                          doubles[static_cast<size_t>(i) & mask]);
                *r.out = '\0';
                bench::keep(buf);
            }
        }));
    }

    // The same kiv run is timed against two peers.
    auto kiv_integers = [&] {
        for (long i = 0; i < n; ++i) {
            // The values vary with i and cover different widths. The %u argument stays above the
            // largest signed int (3,999,800,001 at i = 199,999), and the %x argument is an
            // unsigned product that wraps modulo 2^32, so neighbouring steps give unrelated
            // digits: i = 1 gives 9e3779b1, i = 2 gives 3c6ef362.
            kiv_snprintf(buf, sizeof buf, "%d %u %x %ld", static_cast<int>(i),
                         4000000000u - static_cast<unsigned>(i), static_cast<unsigned>(i) * 2654435761u, -i);
            bench::keep(buf);
        }
    };
    rows.push_back(bench::compare("formatter", "integers \"%d %u %x %ld\"", "stb_sprintf", "<= 1.2", n,
                                  kiv_integers, [&] {
                                      // Must pass the same four arguments as kiv_integers, since
                                      // the ratio only means something for equal work.
                                      for (long i = 0; i < n; ++i) {
                                          stbsp_snprintf(buf, sizeof buf, "%d %u %x %ld", static_cast<int>(i),
                                                         4000000000u - static_cast<unsigned>(i),
                                                         static_cast<unsigned>(i) * 2654435761u, -i);
                                          bench::keep(buf);
                                      }
                                  }));

    rows.push_back(bench::compare(
        "formatter", "strings \"%s: %s\"", "stb_sprintf", "<= 1.2", n,
        [&] {
            // The arguments do not change from step to step, so this row measures format parsing
            // and copying, without any number conversion.
            for (long i = 0; i < n; ++i) {
                kiv_snprintf(buf, sizeof buf, "%s: %s", "Content-Type", "text/html; charset=utf-8");
                bench::keep(buf);
            }
        },
        [&] {
            for (long i = 0; i < n; ++i) {
                stbsp_snprintf(buf, sizeof buf, "%s: %s", "Content-Type", "text/html; charset=utf-8");
                bench::keep(buf);
            }
        }));

    rows.push_back(bench::compare(
        "formatter", "integers \"%d %u %x %ld\"", "fmt::format_to_n", "", n, kiv_integers, [&] {
            for (long i = 0; i < n; ++i) {
                // Plain braces take the type from the argument, so only the hexadecimal field
                // needs a specifier. The format is a literal here and goes in without
                // fmt::runtime.
                auto r = fmt::format_to_n(buf, sizeof buf - 1, "{} {} {:x} {}", static_cast<int>(i),
                                          4000000000u - static_cast<unsigned>(i),
                                          static_cast<unsigned>(i) * 2654435761u, -i);
                *r.out = '\0';
                bench::keep(buf);
            }
        }));

    bench::print(rows);
    kiv_terminate();
    return 0;
}
