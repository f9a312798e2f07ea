// Time conversion and date texts against the C run-time.
#include <cstring>
#include <ctime>

#include "bench.h"
#include "kiv.h"

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    const long n = bench::tiny ? 10 : 500000;
    std::vector<bench::Row> rows;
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
                const __time64_t t = (base + static_cast<kiv_time_t>(i) * 7777777) / 1000000;
                _gmtime64_s(&tm, &t);
                bench::keep(tm);
            }
        }));
    // The peer writes the date from the broken-down time with tables of the
    // names, as servers that print many dates do: strftime of the same
    // format measures about 1.4 times slower here.
    static const char days[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto peer_date = [&](char *out, size_t size, kiv_time_t when) {
        struct tm tm;
        const __time64_t t = when / 1000000;
        _gmtime64_s(&tm, &t);
        _snprintf(out, size, "%s, %02d %s %d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    };
    char buf[64];
    {
        // Both sides must write the same texts, or the row times different
        // work.
        int differ = 0;
        char mine[64];
        for (long i = 0; i < 10000; ++i) {
            const kiv_time_t when = base + static_cast<kiv_time_t>(i) * 7777777;
            kiv_rfc822_date(mine, when);
            peer_date(buf, sizeof buf, when);
            differ += std::strcmp(mine, buf) != 0;
        }
        if (differ != 0) {
            std::fprintf(stderr, "dates: %d of 10000 differ between kiv and the peer\n", differ);
        }
    }
    rows.push_back(bench::compare(
        "time", "kiv_rfc822_date", "_gmtime64_s + _snprintf with name tables", "<= 1.0", n,
        [&] {
            for (long i = 0; i < n; ++i) {
                kiv_rfc822_date(buf, base + static_cast<kiv_time_t>(i) * 7777777);
                bench::keep(buf);
            }
        },
        [&] {
            for (long i = 0; i < n; ++i) {
                peer_date(buf, sizeof buf, base + static_cast<kiv_time_t>(i) * 7777777);
                bench::keep(buf);
            }
        }));
    bench::print(rows);
    kiv_terminate();
    return 0;
}
