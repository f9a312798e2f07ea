// The formatter against the C run-time's _snprintf, stb_sprintf and fmt on
// the same directives. Floating-point rows format thousands of different
// doubles: one constant value would let every side's caches and branch
// predictors learn its digits. Where a peer prints some of those values
// otherwise than kiv, the row says for how many: the two sides then time
// different texts.
//
// fmt runs as its fastest users run it: the format compiled (FMT_COMPILE,
// nothing parsed at run time) into a reused fmt::memory_buffer. A run-time
// format string is parsed on every call, and format_to_n's truncating
// iterator takes the compiled integer paths a character at a time.
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>
#define FMT_HEADER_ONLY
#include <fmt/compile.h>
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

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

// How many of the values a peer prints otherwise than kiv. Each side writes
// the text of value i with text(out, size, i).
template <typename K, typename P>
int count_differences(size_t count, K &&kiv_text, P &&peer_text) {
    int differ = 0;
    char a[256], b[256];
    for (size_t i = 0; i < count; ++i) {
        kiv_text(a, sizeof a, i);
        peer_text(b, sizeof b, i);
        differ += std::strcmp(a, b) != 0;
    }
    return differ;
}

// The workload's label, with the count of differing texts when there are
// any.
std::string labelled(const std::string &what, int differ, size_t total) {
    if (differ == 0) {
        return what;
    }
    return what + " (" + std::to_string(differ) + " of " + std::to_string(total) +
           " texts differ from kiv's)";
}

// One directive on the varying doubles, against each peer. fmt_one formats
// one value into a memory buffer with the directive's compiled format.
template <typename F>
void float_rows(std::vector<bench::Row> &rows, const char *f, const std::vector<double> &doubles, long n,
                F &&fmt_one) {
    const size_t mask = doubles.size() - 1;
    char buf[256];
    const std::string what =
        std::string("\"") + f + "\" of " + std::to_string(doubles.size()) + " varying doubles";
    const auto kiv_text = [&](char *out, size_t size, size_t i) { kiv_snprintf(out, size, f, doubles[i]); };
    const auto kiv_run = [&] {
        for (long i = 0; i < n; ++i) {
            kiv_snprintf(buf, sizeof buf, f, doubles[static_cast<size_t>(i) & mask]);
            bench::keep(buf);
        }
    };

    const int stb_differ = count_differences(doubles.size(), kiv_text, [&](char *out, size_t size, size_t i) {
        stbsp_snprintf(out, static_cast<int>(size), f, doubles[i]);
    });
    rows.push_back(bench::compare("formatter", labelled(what, stb_differ, doubles.size()).c_str(),
                                  "stb_sprintf", "<= 1.0", n, kiv_run, [&] {
                                      for (long i = 0; i < n; ++i) {
                                          stbsp_snprintf(buf, sizeof buf, f,
                                                         doubles[static_cast<size_t>(i) & mask]);
                                          bench::keep(buf);
                                      }
                                  }));

    const int crt_differ = count_differences(doubles.size(), kiv_text, [&](char *out, size_t size, size_t i) {
        _snprintf(out, size, f, doubles[i]);
        out[size - 1] = '\0';
    });
    rows.push_back(bench::compare("formatter", labelled(what, crt_differ, doubles.size()).c_str(),
                                  "msvcrt _snprintf", "", n, kiv_run, [&] {
                                      for (long i = 0; i < n; ++i) {
                                          _snprintf(buf, sizeof buf, f,
                                                    doubles[static_cast<size_t>(i) & mask]);
                                          bench::keep(buf);
                                      }
                                  }));

    fmt::memory_buffer mb;
    const int fmt_differ = count_differences(doubles.size(), kiv_text, [&](char *out, size_t size, size_t i) {
        mb.clear();
        fmt_one(mb, doubles[i]);
        const size_t len = mb.size() < size - 1 ? mb.size() : size - 1;
        std::memcpy(out, mb.data(), len);
        out[len] = '\0';
    });
    rows.push_back(bench::compare("formatter", labelled(what, fmt_differ, doubles.size()).c_str(),
                                  "fmt::format_to, FMT_COMPILE, memory_buffer", "", n, kiv_run, [&] {
                                      for (long i = 0; i < n; ++i) {
                                          mb.clear();
                                          fmt_one(mb, doubles[static_cast<size_t>(i) & mask]);
                                          mb.push_back('\0');
                                          bench::keep(mb);
                                      }
                                  }));
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    const long n = bench::tiny ? 10 : 200000;
    std::vector<bench::Row> rows;
    char buf[256];

    const std::vector<double> doubles = make_doubles(4096);
    const size_t mask = doubles.size() - 1;
    const int mixed_differ = count_differences(
        doubles.size(),
        [&](char *out, size_t size, size_t i) {
            kiv_snprintf(out, size, "%s %d %5.2f %08x %I64d %c", "name", static_cast<int>(i), doubles[i],
                         0xbeefu, static_cast<long long>(i) * 1000003, 'x');
        },
        [&](char *out, size_t size, size_t i) {
            _snprintf(out, size, "%s %d %5.2f %08x %I64d %c", "name", static_cast<int>(i), doubles[i],
                      0xbeefu, static_cast<long long>(i) * 1000003, 'x');
            out[size - 1] = '\0';
        });
    rows.push_back(bench::compare(
        "formatter",
        labelled("kiv_snprintf \"%s %d %5.2f %08x %I64d %c\", varying doubles", mixed_differ, doubles.size())
            .c_str(),
        "msvcrt _snprintf", "<= 0.8", n,
        [&] {
            for (long i = 0; i < n; ++i) {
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

    float_rows(rows, "%f", doubles, n, [](fmt::memory_buffer &mb, double x) {
        fmt::format_to(fmt::appender(mb), FMT_COMPILE("{:f}"), x);
    });
    float_rows(rows, "%.2f", doubles, n, [](fmt::memory_buffer &mb, double x) {
        fmt::format_to(fmt::appender(mb), FMT_COMPILE("{:.2f}"), x);
    });
    float_rows(rows, "%e", doubles, n, [](fmt::memory_buffer &mb, double x) {
        fmt::format_to(fmt::appender(mb), FMT_COMPILE("{:e}"), x);
    });
    float_rows(rows, "%g", doubles, n, [](fmt::memory_buffer &mb, double x) {
        fmt::format_to(fmt::appender(mb), FMT_COMPILE("{:g}"), x);
    });

    // The same kiv run is timed against two peers.
    auto kiv_integers = [&] {
        for (long i = 0; i < n; ++i) {
            kiv_snprintf(buf, sizeof buf, "%d %u %x %ld", static_cast<int>(i),
                         4000000000u - static_cast<unsigned>(i), static_cast<unsigned>(i) * 2654435761u, -i);
            bench::keep(buf);
        }
    };
    rows.push_back(bench::compare("formatter", "integers \"%d %u %x %ld\"", "stb_sprintf", "<= 1.2", n,
                                  kiv_integers, [&] {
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

    fmt::memory_buffer mb;
    rows.push_back(bench::compare("formatter", "integers \"%d %u %x %ld\"",
                                  "fmt::format_to, FMT_COMPILE, memory_buffer", "", n, kiv_integers, [&] {
                                      for (long i = 0; i < n; ++i) {
                                          mb.clear();
                                          fmt::format_to(fmt::appender(mb), FMT_COMPILE("{} {} {:x} {}"),
                                                         static_cast<int>(i),
                                                         4000000000u - static_cast<unsigned>(i),
                                                         static_cast<unsigned>(i) * 2654435761u, -i);
                                          mb.push_back('\0');
                                          bench::keep(mb);
                                      }
                                  }));

    bench::print(rows);
    kiv_terminate();
    return 0;
}
