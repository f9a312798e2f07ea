// The formatter against the C run-time's _snprintf, stb_sprintf and fmt on
// the same directives.
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>
#define FMT_HEADER_ONLY
#include <fmt/format.h>

#include "bench.h"
#include "kiv.h"

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    const long n = bench::tiny ? 10 : 200000;
    std::vector<bench::Row> rows;
    char buf[256];

    rows.push_back(bench::compare(
        "formatter", "kiv_snprintf \"%s %d %5.2f %08x %I64d %c\"", "msvcrt _snprintf", "<= 0.8", n,
        [&] {
            for (long i = 0; i < n; ++i) {
                kiv_snprintf(buf, sizeof buf, "%s %d %5.2f %08x %I64d %c", "name", static_cast<int>(i),
                             3.14159, 0xbeefu, static_cast<long long>(i) * 1000003, 'x');
                bench::keep(buf);
            }
        },
        [&] {
            for (long i = 0; i < n; ++i) {
                _snprintf(buf, sizeof buf, "%s %d %5.2f %08x %I64d %c", "name", static_cast<int>(i), 3.14159,
                          0xbeefu, static_cast<long long>(i) * 1000003, 'x');
                bench::keep(buf);
            }
        }));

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

    rows.push_back(bench::compare(
        "formatter", "integers \"%d %u %x %ld\"", "fmt::format_to_n", "", n, kiv_integers, [&] {
            for (long i = 0; i < n; ++i) {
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
