// String tables against a case-insensitive linear scan of a vector, the
// usual stand-in for a small header table; and pool-backed printing against
// measuring, allocating and formatting again.
#include <cctype>
#include <string>
#include <utility>

#include "bench.h"
#include "kiv.h"

namespace {

const char *const kHeaders[50] = {"Host",
                                  "User-Agent",
                                  "Accept",
                                  "Accept-Language",
                                  "Accept-Encoding",
                                  "Connection",
                                  "Referer",
                                  "Cookie",
                                  "Upgrade-Insecure-Requests",
                                  "Cache-Control",
                                  "Pragma",
                                  "If-Modified-Since",
                                  "If-None-Match",
                                  "Origin",
                                  "Content-Type",
                                  "Content-Length",
                                  "Authorization",
                                  "DNT",
                                  "TE",
                                  "Sec-Fetch-Dest",
                                  "Sec-Fetch-Mode",
                                  "Sec-Fetch-Site",
                                  "Sec-Fetch-User",
                                  "X-Forwarded-For",
                                  "X-Forwarded-Proto",
                                  "X-Real-IP",
                                  "X-Request-ID",
                                  "Forwarded",
                                  "Via",
                                  "Range",
                                  "If-Range",
                                  "Expect",
                                  "Max-Forwards",
                                  "Proxy-Authorization",
                                  "Date",
                                  "Warning",
                                  "Transfer-Encoding",
                                  "Trailer",
                                  "Keep-Alive",
                                  "Priority",
                                  "X-Requested-With",
                                  "X-Csrf-Token",
                                  "X-Api-Key",
                                  "Accept-Charset",
                                  "Content-Encoding",
                                  "Content-Language",
                                  "Content-MD5",
                                  "From",
                                  "If-Unmodified-Since",
                                  "Early-Data"};

// Looked up in other case, as clients send them.
const char *const kPresent[] = {"host",         "USER-AGENT", "content-length",
                                "x-request-id", "early-data", "Cookie"};
const char *const kMissing[] = {"x-missing", "Set-Cookie", "ETag", "Location", "Server", "Vary"};

bool iequal(const std::string &a, const char *b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return i == a.size() && b[i] == '\0';
}

const std::string *scan(const std::vector<std::pair<std::string, std::string>> &v, const char *key) {
    for (const auto &kv : v) {
        if (iequal(kv.first, key)) {
            return &kv.second;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    std::vector<bench::Row> rows;
    const long n = bench::tiny ? 6 : 600000;

    kiv_table_t *t = kiv_table_make(pool, 50);
    std::vector<std::pair<std::string, std::string>> v;
    for (const char *h : kHeaders) {
        kiv_table_set(t, h, "some value of a header");
        v.emplace_back(h, "some value of a header");
    }

    for (auto [name, keys] : {std::pair{"get of present keys, 50-entry table", kPresent},
                              std::pair{"get of missing keys, 50-entry table", kMissing}}) {
        rows.push_back(bench::compare(
            "tables", name, "case-insensitive scan of a vector", "<= 0.5", n,
            [&] {
                for (long i = 0; i < n; ++i) {
                    bench::keep(kiv_table_get(t, keys[i % 6]));
                }
            },
            [&] {
                for (long i = 0; i < n; ++i) {
                    bench::keep(scan(v, keys[i % 6]));
                }
            }));
    }

    kiv_pool_t *scratch;
    kiv_pool_create(&scratch, pool);
    const long rounds = bench::tiny ? 2 : 20000;
    rows.push_back(bench::measure("tables", "merge 50 headers into a copy, then compress", rounds, [&] {
        for (long i = 0; i < rounds; ++i) {
            kiv_table_t *c = kiv_table_copy(scratch, t);
            for (int k = 0; k < 10; ++k) {
                kiv_table_addn(c, kHeaders[k], "again");
            }
            kiv_table_compress(c, KIV_OVERLAP_TABLES_MERGE);
            bench::keep(c);
            kiv_pool_clear(scratch);
        }
    }));

    const long lines = bench::tiny ? 10 : 300000;
    rows.push_back(bench::compare(
        "formatter", "kiv_psprintf of a 40-character line", "_snprintf to measure, malloc, format again",
        "<= 0.5", lines,
        [&] {
            for (long i = 0; i < lines; ++i) {
                bench::keep(kiv_psprintf(scratch, "GET /index-%05ld.html HTTP/1.1 %s", i, "200 OK"));
                if ((i & 255) == 255) {
                    kiv_pool_clear(scratch);
                }
            }
        },
        [&] {
            for (long i = 0; i < lines; ++i) {
                const int len = _snprintf(nullptr, 0, "GET /index-%05ld.html HTTP/1.1 %s", i, "200 OK");
                char *s = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
                _snprintf(s, static_cast<size_t>(len) + 1, "GET /index-%05ld.html HTTP/1.1 %s", i, "200 OK");
                bench::keep(s);
                std::free(s);
            }
        }));

    bench::print(rows);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
