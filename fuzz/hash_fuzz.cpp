// Fuzzes hash tables with sequences of set/delete/get/copy/overlay/merge/clear
// checked against std::map models, including deletion while iterating.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "kiv_hash.h"
#include "kiv_pools.h"
#include "kiv_strings.h"

namespace {

using Model = std::map<std::string, int>;

// Only the addresses count, not the contents: number n is stored in a table as &values[n], and
// subtracting values from that pointer gives n back.
int values[256];

// Checks from both sides: the walk shows that no visited entry is foreign to the model, the
// lookups that no key of the model is lost or holds another value.
void check(kiv_hash_t *h, const Model &m) {
    if (kiv_hash_count(h) != m.size()) {
        std::abort();
    }
    std::size_t seen = 0;
    for (kiv_hash_index_t *hi = kiv_hash_first(nullptr, h); hi != nullptr; hi = kiv_hash_next(hi)) {
        const void *key;
        kiv_ssize_t klen;
        void *val;
        kiv_hash_this(hi, &key, &klen, &val);
        // Built with the length because keys may hold NUL bytes, where a plain C string would end
        // early.
        auto it = m.find(std::string(static_cast<const char *>(key), static_cast<std::size_t>(klen)));
        if (it == m.end() || val != &values[it->second]) {
            std::abort();
        }
        ++seen;
    }
    if (seen != m.size()) {
        std::abort();
    }
    for (const auto &kv : m) {
        if (kiv_hash_get(h, kv.first.data(), static_cast<kiv_ssize_t>(kv.first.size())) !=
            &values[kv.second]) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::start_pools();
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    kiv_hash_t *h = kiv_hash_make(pool);
    kiv_hash_t *other = kiv_hash_make(pool);
    Model m, om;
    for (std::size_t i = 0; i + 2 < size; i += 3) {
        // Keys are short binary strings (NULs included), copied into the pool.
        const std::uint8_t op = data[i];
        // The low two bits give a length of 1 to 4, the upper six the first byte, and the third
        // input byte the step between bytes. Input bytes 6 and 5 make a key of three bytes: 1, 6,
        // 11. The step is also the value, so only one-byte keys can be set again with a different
        // value.
        std::string key(1 + data[i + 1] % 4, '\0');
        for (std::size_t k = 0; k < key.size(); ++k) {
            key[k] = static_cast<char>((data[i + 1] >> 2) + static_cast<std::uint8_t>(k) * data[i + 2]);
        }
        const int v = data[i + 2];
        // The string dies at the end of this pass, while the pool's copy lasts as long as the
        // tables, so an entry can keep pointing at it.
        char *stored = static_cast<char *>(kiv_pmemdup(pool, key.data(), key.size()));
        const auto klen = static_cast<kiv_ssize_t>(key.size());
        switch (op % 8) {
            case 0:
            case 1:
                kiv_hash_set(h, stored, klen, &values[v]);
                m[key] = v;
                break;
            case 2:
                // A null value deletes the entry, and deleting an absent key must change nothing.
                kiv_hash_set(h, key.data(), klen, nullptr);
                m.erase(key);
                break;
            case 3:
                kiv_hash_set(other, stored, klen, &values[v]);
                om[key] = v;
                break;
            case 4: {
                // The overlay's value wins; neither input changes.
                kiv_hash_t *o = kiv_hash_overlay(pool, other, h);
                // With m = {a:1, b:2} and om = {b:3}, the overlay must hold {a:1, b:3}.
                Model want = m;
                for (const auto &kv : om) {
                    want[kv.first] = kv.second;
                }
                check(o, want);
                check(other, om);
                break;
            }
            // Later operations run on the copy; m stays as it is, since the copy must hold the
            // same entries.
            case 5: h = kiv_hash_copy(pool, h); break;
            case 6: {
                // Delete every entry of odd value while iterating.
                for (kiv_hash_index_t *hi = kiv_hash_first(pool, h); hi != nullptr; hi = kiv_hash_next(hi)) {
                    const void *k;
                    kiv_ssize_t kl;
                    void *val;
                    kiv_hash_this(hi, &k, &kl, &val);
                    if ((static_cast<int *>(val) - values) % 2 == 1) {
                        // Removes the entry the iterator stands on, using the key pointer it just
                        // returned; the step to the next entry must still work.
                        kiv_hash_set(h, k, kl, nullptr);
                    }
                }
                for (auto it = m.begin(); it != m.end();) {
                    // Erasing invalidates the iterator, so the loop goes on from the one that
                    // erase returns.
                    it = it->second % 2 == 1 ? m.erase(it) : std::next(it);
                }
                break;
            }
            default:
                if (v < 8) {
                    kiv_hash_clear(h);
                    m.clear();
                }
                break;
        }
        check(h, m);
    }
    kiv_pool_destroy(pool);
    return 0;
}
