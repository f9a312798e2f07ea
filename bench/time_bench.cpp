// Time conversion and date texts against the C run-time.
#include <ctime>

#include "bench.h"
#include "kiv.h"

// Pairs two kiv time routines with C run-time loops that do the same work on the same instants,
// collects one row per pair and prints them before kiv is shut down. Both loops of a pair must
// derive their times identically, or the ratio means nothing.
int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    const long n = bench::tiny ? 10 : 500000;
    std::vector<bench::Row> rows;
    // Microseconds since 1970. Each step adds 7.777777 s, so the fields and the fraction keep
    // changing; 500000 steps span about 45 days.
    const kiv_time_t base = 1700000000LL * 1000000;
    rows.push_back(bench::compare(
        "time", "explode to GMT", "msvcrt _gmtime64_s", "<= 1.0", n,
        [&] {
            kiv_time_exp_t xt;
            for (long i = 0; i < n; ++i) {
                kiv_time_exp_gmt(&xt, base + static_cast<kiv_time_t>(i) * 7777777);
                bench::keep(xt);
            }
        },
        [&] {
            struct tm tm;
            for (long i = 0; i < n; ++i) {
                // The run-time takes whole seconds, so the division is part of its measured cost:
                // i = 1 gives 1700000007777777, hence 1700000007.
                const __time64_t t = (base + static_cast<kiv_time_t>(i) * 7777777) / 1000000;
                _gmtime64_s(&tm, &t);
                bench::keep(tm);
            }
        }));
    char buf[64];
    rows.push_back(bench::compare(
        "time", "kiv_rfc822_date", "_gmtime64_s + strftime of the same format", "<= 1.0", n,
        [&] {
            for (long i = 0; i < n; ++i) {
                kiv_rfc822_date(buf, base + static_cast<kiv_time_t>(i) * 7777777);
                bench::keep(buf);
            }
        },
        [&] {
            struct tm tm;
            for (long i = 0; i < n; ++i) {
                const __time64_t t = (base + static_cast<kiv_time_t>(i) * 7777777) / 1000000;
                _gmtime64_s(&tm, &t);
                strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
                bench::keep(buf);
            }
        }));
    bench::print(rows);
    kiv_terminate();
    return 0;
}
