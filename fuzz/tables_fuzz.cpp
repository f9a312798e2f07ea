// Fuzzes string tables with sequences of operations checked, after every
// step, against a plain model: a vector of pairs in insertion order whose
// keys compare without regard to ASCII case.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "kiv_pools.h"
#include "kiv_tables.h"

namespace {

using Model = std::vector<std::pair<std::string, std::string>>;

// Only ASCII letters fold, so bytes of 0x80 and above must match exactly: the two keys that differ
// in \xA9 and \x89 stay distinct. Equal sizes are established first, which keeps b[i] in range.
bool same_key(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Holds the table to the model's order, exact key spelling and values, then checks lookups
// separately. Any difference aborts, which the fuzzer reports as a crash on the current input.
void check(const kiv_table_t *t, const Model &m) {
    const kiv_array_header_t *a = kiv_table_elts(t);
    // The count is compared first because the loop below indexes the table's entries by the
    // model's size.
    if (a->nelts != static_cast<int>(m.size())) {
        std::abort();
    }
    const auto *e = reinterpret_cast<const kiv_table_entry_t *>(a->elts);
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i].first != e[i].key || m[i].second != e[i].val) {
            std::abort();
        }
    }
    // Every key of the model is found, with its first value.
    for (const auto &kv : m) {
        // Duplicates may be present, so the expected value comes from the first matching pair, not
        // from kv: with Host=v0 and host=v1, looking up "host" must give v0. The search cannot
        // fail, since kv itself matches.
        const char *got = kiv_table_get(t, kv.first.c_str());
        const auto first =
            std::find_if(m.begin(), m.end(), [&](const auto &p) { return same_key(p.first, kv.first); });
        if (got == nullptr || first->second != got) {
            std::abort();
        }
    }
}

// Folds duplicates into the first occurrence, which keeps its position and spelling. From Host=v0,
// Age=v1, HOST=v2, merging gives Host="v0, v2", Age=v1; otherwise the last value wins and gives
// Host=v2, Age=v1.
void compress(Model &m, bool merge) {
    Model out;
    for (const auto &kv : m) {
        auto it =
            std::find_if(out.begin(), out.end(), [&](const auto &p) { return same_key(p.first, kv.first); });
        if (it == out.end()) {
            out.push_back(kv);
        } else if (merge) {
            it->second += ", " + kv.second;
        } else {
            it->second = kv.second;
        }
    }
    m = out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::start_pools();
    kiv_pool_t *pool;
    if (kiv_pool_create(&pool, nullptr) != KIV_SUCCESS) {
        std::abort();
    }
    // The initial size varies from 0 to 4 with the input length, so tables start out at different
    // small capacities.
    kiv_table_t *t = kiv_table_make(pool, static_cast<int>(size % 5));
    Model m;
    // Keys from a small set that shares slots and checksums: case variants,
    // prefixes, the empty key and bytes of 0x80 and above.
    static const char *const keys[] = {"Host",
                                       "host",
                                       "HOST",
                                       "Hos",
                                       "H",
                                       "",
                                       "Accept",
                                       "Age",
                                       "a",
                                       "A",
                                       "\xC3\xA9t\xC3\xA9",
                                       "\xC3\x89t\xC3\xA9",
                                       "hostname",
                                       "Ho\x80",
                                       "x-y"};
    constexpr size_t kKeys = sizeof(keys) / sizeof(keys[0]);
    int values = 0;
    // Each step takes two bytes, the operation and then the key; an odd last byte is ignored.
    // Writing i + 1 < size avoids the wraparound that size - 1 would have for empty input.
    for (size_t i = 0; i + 1 < size; i += 2) {
        const std::string key = keys[data[i + 1] % kKeys];
        // Every step gets a fresh value (v0, v1, ...), so keeping or returning the wrong duplicate
        // shows up in the comparison.
        const std::string val = "v" + std::to_string(values++);
        switch (data[i] % 9) {
            // Adding appends even when the key is already there; this is how duplicates arise for
            // the other operations.
            case 0:
                kiv_table_add(t, key.c_str(), val.c_str());
                m.emplace_back(key, val);
                break;
            // Setting overwrites the first match in place, keeps its spelling and drops later
            // matches: Host=v0, Age=v1, host=v2 with HOST set to v3 becomes Host=v3, Age=v1.
            case 1: {
                kiv_table_set(t, key.c_str(), val.c_str());
                auto it =
                    std::find_if(m.begin(), m.end(), [&](const auto &p) { return same_key(p.first, key); });
                if (it == m.end()) {
                    m.emplace_back(key, val);
                } else {
                    it->second = val;
                    const size_t keep = static_cast<size_t>(it - m.begin());
                    // The prefix up to and including the match is copied unfiltered, as no earlier
                    // pair can have this key.
                    Model out(m.begin(), m.begin() + static_cast<long>(keep) + 1);
                    for (size_t j = keep + 1; j < m.size(); ++j) {
                        if (!same_key(m[j].first, key)) {
                            out.push_back(m[j]);
                        }
                    }
                    m = out;
                }
                break;
            }
            case 2:
                kiv_table_unset(t, key.c_str());
                m.erase(
                    std::remove_if(m.begin(), m.end(), [&](const auto &p) { return same_key(p.first, key); }),
                    m.end());
                break;
            // Unlike compressing, merging extends only the first match and leaves later duplicates
            // as they are.
            case 3: {
                kiv_table_merge(t, key.c_str(), val.c_str());
                auto it =
                    std::find_if(m.begin(), m.end(), [&](const auto &p) { return same_key(p.first, key); });
                if (it == m.end()) {
                    m.emplace_back(key, val);
                } else {
                    it->second += ", " + val;
                }
                break;
            }
            case 4: {
                // The joined values are separated by "," without the space that merging uses. An
                // empty optional stands for a missing key, for which null is expected.
                const char *got = kiv_table_getm(pool, t, key.c_str());
                std::optional<std::string> want;
                for (const auto &kv : m) {
                    if (same_key(kv.first, key)) {
                        want = want ? *want + "," + kv.second : kv.second;
                    }
                }
                if ((got == nullptr) != !want || (got != nullptr && *want != got)) {
                    std::abort();
                }
                break;
            }
            case 5:
            case 6:
                // Remainder 5 keeps the last value and 6 joins them; the model's flag must follow
                // the same split.
                kiv_table_compress(t, data[i] % 9 == 5 ? KIV_OVERLAP_TABLES_SET : KIV_OVERLAP_TABLES_MERGE);
                compress(m, data[i] % 9 == 6);
                break;
            case 7: {
                // The overlay is a table of its own: changing it leaves t alone.
                kiv_table_t *o = kiv_table_overlay(pool, t, kiv_table_make(pool, 1));
                // Laying t over an empty table must reproduce all its entries in order, duplicates
                // included.
                check(o, m);
                // The model is deliberately not changed here, so the check after the switch fails
                // if this removal reaches t.
                kiv_table_unset(o, key.c_str());
                break;
            }
            // Later steps work on the copy, so it must behave like the original under further
            // changes as well as hold equal entries.
            default: t = kiv_table_copy(pool, t); break;
        }
        // Checking after each step makes the abort point at the first operation that diverges.
        check(t, m);
    }
    kiv_pool_destroy(pool);
    return 0;
}
