// String tables against a case-insensitive linear scan of a vector (the
// usual stand-in for a small header table) and a case-insensitive hash map;
// and pool-backed printing against measuring, allocating and formatting
// again, against stb_sprintf copied into a monotonic resource and against
// fmt into a std::string.
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>
#define FMT_HEADER_ONLY
#include <fmt/compile.h>
#include <fmt/format.h>

#include <cctype>
#include <memory_resource>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bench.h"
#include "kiv.h"

namespace {

// The count of 50 is repeated as a plain number where the table is made and where the keys are
// drawn, so a change here has to be made there too.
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

// None of these 12 names is in kHeaders, so the scan has to pass all 50 entries before it gives
// up. Some begin like real entries, as Content-Range does, so the comparison does not always end
// at the first letter.
const char *const kMissingNames[] = {"x-missing", "Set-Cookie", "ETag",        "Location",
                                     "Server",    "Vary",       "Age",         "Allow",
                                     "Link",      "Refresh",    "Retry-After", "Content-Range"};

// ASCII case folding inline, as a careful user's scan does; std::tolower is
// a run-time library call per character and would flatter the table.
inline unsigned char fold(unsigned char c) {
    // One unsigned comparison covers both ends of the range, because anything below 'A' wraps to a
    // huge number. 'Q' gives 81 - 65 = 16 and becomes 81 | 32 = 113, 'q'; '-' wraps and is
    // returned unchanged.
    return static_cast<unsigned char>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
}

// A careful user's scan: the key's length once, then only the names of
// that length are compared (a comparison that stops at the first differing
// byte would walk the long shared prefixes of "Accept-*", "Content-*" and
// "Sec-Fetch-*" for every entry).
const std::string *scan(const std::vector<std::pair<std::string, std::string>> &v, const char *key) {
    const size_t n = std::strlen(key);
    for (const auto &kv : v) {
        if (kv.first.size() != n) {
            continue;
        }
        size_t i = 0;
        while (i < n &&
               fold(static_cast<unsigned char>(kv.first[i])) == fold(static_cast<unsigned char>(key[i]))) {
            ++i;
        }
        if (i == n) {
            return &kv.second;
        }
    }
    return nullptr;
}

// A case-insensitive hash map: the other structure a user would reach for.
// Hash and equality are transparent, so that a lookup hashes the caller's
// C string in place instead of building a std::string for every call.
struct FoldHash {
    using is_transparent = void;
    // Folds each byte before mixing it in. Names that FoldEqual calls equal must have equal
    // hashes, or the map would look for them in the wrong bucket.
    size_t operator()(std::string_view s) const {
        size_t h = 2166136261u;
        for (unsigned char c : s) {
            h = (h ^ fold(c)) * 16777619u;
        }
        return h;
    }
};
struct FoldEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        // The lengths settle most unequal pairs at once and let the loop index both strings with
        // one bound.
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) {
                return false;
            }
        }
        return true;
    }
};
using FoldMap = std::unordered_map<std::string, std::string, FoldHash, FoldEqual>;

// Every name in a random mixture of cases, in a shuffled order, as clients
// send them.
std::vector<std::string> case_variants(const char *const *names, size_t count, size_t total) {
    // A fixed seed, so the keys and their order are the same in each run.
    std::mt19937 rng(7);
    std::vector<std::string> out;
    for (size_t i = 0; i < total; ++i) {
        // Goes round the names in turn. 200 keys from 50 names give four spellings of each; from
        // 12 names they give 16 full turns and 8 more, so the first eight names appear 17 times.
        std::string s = names[i % count];
        for (char &c : s) {
            // One random bit decides the case of each character. Characters without case, such as
            // '-', use up a bit too but stay as they are.
            if (rng() & 1) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            } else {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        out.push_back(s);
    }
    // Without this the lookups would follow the order of the table, and the scan would stop one
    // entry later each time.
    std::shuffle(out.begin(), out.end(), rng);
    return out;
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

    FoldMap fm;
    for (const char *h : kHeaders) {
        fm.emplace(h, "some value of a header");
    }
    const std::vector<std::string> present = case_variants(kHeaders, 50, 200);
    const std::vector<std::string> missing = case_variants(kMissingNames, 12, 200);
    for (auto [name, keys] : {std::pair{"get of present keys, 50-entry table", &present},
                              std::pair{"get of missing keys, 50-entry table", &missing}}) {
        const std::vector<std::string> &ks = *keys;
        const size_t nk = ks.size();
        rows.push_back(bench::compare(
            "tables", name, "scan of a vector, lengths first, ASCII folded inline", "<= 0.5", n,
            [&] {
                for (long i = 0; i < n; ++i) {
                    bench::keep(kiv_table_get(t, ks[static_cast<size_t>(i) % nk].c_str()));
                }
            },
            [&] {
                for (long i = 0; i < n; ++i) {
                    bench::keep(scan(v, ks[static_cast<size_t>(i) % nk].c_str()));
                }
            }));
        rows.push_back(bench::compare(
            "tables", name, "case-insensitive std::unordered_map", "", n,
            [&] {
                for (long i = 0; i < n; ++i) {
                    bench::keep(kiv_table_get(t, ks[static_cast<size_t>(i) % nk].c_str()));
                }
            },
            [&] {
                for (long i = 0; i < n; ++i) {
                    // The key arrives as a C string, as kiv_table_get takes it.
                    const char *key = ks[static_cast<size_t>(i) % nk].c_str();
                    bench::keep(fm.find(std::string_view(key)));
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
    auto kiv_lines = [&] {
        for (long i = 0; i < lines; ++i) {
            bench::keep(kiv_psprintf(scratch, "GET /index-%05ld.html HTTP/1.1 %s", i, "200 OK"));
            if ((i & 255) == 255) {
                kiv_pool_clear(scratch);
            }
        }
    };
    rows.push_back(bench::compare(
        "formatter", "kiv_psprintf of a 40-character line", "_snprintf to measure, malloc, format again",
        "<= 0.5", lines, kiv_lines, [&] {
            for (long i = 0; i < lines; ++i) {
                const int len = _snprintf(nullptr, 0, "GET /index-%05ld.html HTTP/1.1 %s", i, "200 OK");
                char *s = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
                _snprintf(s, static_cast<size_t>(len) + 1, "GET /index-%05ld.html HTTP/1.1 %s", i, "200 OK");
                bench::keep(s);
                std::free(s);
            }
        }));
    // The same line formatted into a stack buffer and copied into a
    // monotonic resource that is released as often as kiv's pool is cleared.
    std::pmr::monotonic_buffer_resource mono;
    rows.push_back(bench::compare(
        "formatter", "kiv_psprintf of a 40-character line",
        "stb_sprintf on the stack, copied into pmr::monotonic", "", lines, kiv_lines, [&] {
            char buf[256];
            for (long i = 0; i < lines; ++i) {
                const int len =
                    stbsp_snprintf(buf, sizeof buf, "GET /index-%05ld.html HTTP/1.1 %s", i, "200 OK");
                char *s = static_cast<char *>(mono.allocate(static_cast<size_t>(len) + 1, 1));
                std::memcpy(s, buf, static_cast<size_t>(len) + 1);
                bench::keep(s);
                if ((i & 255) == 255) {
                    mono.release();
                }
            }
        }));
    // fmt's fastest way to a std::string: the compiled format into a reused
    // memory buffer, then one string of the exact size. fmt::format with
    // FMT_COMPILE appends to the string a character at a time and measures
    // slower here than with a format parsed at run time.
    fmt::memory_buffer mb;
    rows.push_back(
        bench::compare("formatter", "kiv_psprintf of a 40-character line",
                       "fmt FMT_COMPILE into a memory_buffer, then std::string", "", lines, kiv_lines, [&] {
                           for (long i = 0; i < lines; ++i) {
                               mb.clear();
                               fmt::format_to(fmt::appender(mb),
                                              FMT_COMPILE("GET /index-{:05}.html HTTP/1.1 {}"), i, "200 OK");
                               std::string s = fmt::to_string(mb);
                               bench::keep(s);
                           }
                       }));

    bench::print(rows);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
