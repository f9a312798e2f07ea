// Hash tables: keys of both kinds, replacement and deletion, growth and
// iteration, copies, merges and overlays, and a randomised comparison with
// std::unordered_map.
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kiv_test.h"
#include "tables/hash_internal.h"

namespace {

using kiv_test::PoolTest;
using HashTest = PoolTest;

// Values are the addresses of a fixed array, so that tests can tell them
// apart and none is null.
int vals[64];
// Valid for 0 to 63. Tests compare only the addresses, never the ints behind them. A value must
// not be null, because setting a null value deletes the key.
void *V(int i) {
    return &vals[i];
}

// Keys "k0" to "k63", which live as long as the tests.
const char *K(int i) {
    // Built once, on the first call, and never changed afterwards, so the returned pointers stay
    // valid. That matters because a table keeps the caller's key pointer, as the replacement test
    // checks.
    static std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (int j = 0; j < 64; ++j) {
            // Appending rather than "k" + std::to_string(j): g++ 12 at -O3
            // reports a false -Wrestrict overlap in the inlined insert.
            std::string key = "k";
            key += std::to_string(j);
            k.push_back(std::move(key));
        }
        return k;
    }();
    return keys[static_cast<std::size_t>(i)].c_str();
}

// The table's contents as a map from key bytes to value.
std::map<std::string, const void *> contents(kiv_hash_t *ht) {
    // Walks with the table's own iterator, so calling this restarts any such walk already under
    // way. Keys are copied by length, which keeps zero bytes inside them. A repeated key makes
    // emplace report false and fails the test.
    std::map<std::string, const void *> m;
    for (kiv_hash_index_t *hi = kiv_hash_first(nullptr, ht); hi != nullptr; hi = kiv_hash_next(hi)) {
        const void *key;
        kiv_ssize_t klen;
        void *val;
        kiv_hash_this(hi, &key, &klen, &val);
        EXPECT_TRUE(
            m.emplace(std::string(static_cast<const char *>(key), static_cast<std::size_t>(klen)), val)
                .second)
            << "a key came twice";
    }
    return m;
}

unsigned int buckets(const kiv_hash_t *ht) {
    // max is the highest bucket index and also the mask applied to a hash: a max of 15 means 16
    // buckets.
    return ht->max + 1;
}

TEST_F(HashTest, StringAndExplicitLengthAreTheSameKey) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    ASSERT_NE(ht, nullptr);
    kiv_hash_set(ht, "abc", KIV_HASH_KEY_STRING, V(1));
    EXPECT_EQ(kiv_hash_get(ht, "abc", 3), V(1));
    EXPECT_EQ(kiv_hash_get(ht, "abc", KIV_HASH_KEY_STRING), V(1));
    EXPECT_EQ(kiv_hash_get(ht, "ab", 2), nullptr);
    EXPECT_EQ(kiv_hash_get(ht, "abcd", KIV_HASH_KEY_STRING), nullptr);

    // "ab" and "ab\0" differ in length, so they are different keys.
    kiv_hash_set(ht, "ab", 2, V(2));
    kiv_hash_set(ht, "ab\0", 3, V(3));
    EXPECT_EQ(kiv_hash_get(ht, "ab", 2), V(2));
    EXPECT_EQ(kiv_hash_get(ht, "ab\0", 3), V(3));
    EXPECT_EQ(kiv_hash_count(ht), 3u);

    // The stored length is the resolved one.
    kiv_hash_index_t *hi = kiv_hash_first(pool, ht);
    ASSERT_NE(hi, nullptr);
    for (; hi != nullptr; hi = kiv_hash_next(hi)) {
        const kiv_ssize_t klen = kiv_hash_this_key_len(hi);
        EXPECT_GE(klen, 2);
        if (kiv_hash_this_val(hi) == V(1)) {
            EXPECT_EQ(klen, 3);
            EXPECT_STREQ(static_cast<const char *>(kiv_hash_this_key(hi)), "abc");
        }
    }
}

TEST_F(HashTest, ReplaceDeleteAndAbsentDelete) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    // Two arrays with the same text have different addresses, so the test can tell which key
    // pointer the table kept after the replacement.
    char key1[] = "key";
    char key2[] = "key";
    kiv_hash_set(ht, key1, KIV_HASH_KEY_STRING, V(1));
    kiv_hash_set(ht, key2, KIV_HASH_KEY_STRING, V(2));
    EXPECT_EQ(kiv_hash_count(ht), 1u) << "replacing keeps the count";
    EXPECT_EQ(kiv_hash_get(ht, "key", 3), V(2));
    kiv_hash_index_t *hi = kiv_hash_first(nullptr, ht);
    ASSERT_NE(hi, nullptr);
    EXPECT_EQ(kiv_hash_this_key(hi), key1) << "the key of the first insertion stays";

    kiv_hash_set(ht, "absent", KIV_HASH_KEY_STRING, nullptr);
    EXPECT_EQ(kiv_hash_count(ht), 1u) << "deleting an absent key changes nothing";
    // The key went in with the string length and is deleted with an explicit 3; both name the same
    // entry.
    kiv_hash_set(ht, "key", 3, nullptr);
    EXPECT_EQ(kiv_hash_count(ht), 0u);
    EXPECT_EQ(kiv_hash_get(ht, "key", 3), nullptr);
    EXPECT_EQ(kiv_hash_first(nullptr, ht), nullptr) << "an empty table has no first entry";
}

TEST_F(HashTest, DeletedEntriesAreReused) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    kiv_hash_set(ht, "a", 1, V(1));
    kiv_hash_set(ht, "a", 1, nullptr);
    // Deleting the only entry puts it on the free list. The next insertion must take it from
    // there, which empties the list and makes the new first entry the same object.
    const kiv_hash_entry_t *freed = ht->free;
    ASSERT_NE(freed, nullptr);
    kiv_hash_set(ht, "b", 1, V(2));
    EXPECT_EQ(ht->free, nullptr);
    EXPECT_EQ(kiv_hash_first(nullptr, ht)->this_entry, freed);
    EXPECT_EQ(kiv_hash_get(ht, "b", 1), V(2));
}

TEST_F(HashTest, NullAndEmptyKeys) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    // A null key with the string length is the empty key, not a crash.
    kiv_hash_set(ht, nullptr, KIV_HASH_KEY_STRING, V(1));
    EXPECT_EQ(kiv_hash_get(ht, "", KIV_HASH_KEY_STRING), V(1));
    // With length 0 the bytes behind the pointer do not count, so "x" finds the empty key.
    EXPECT_EQ(kiv_hash_get(ht, "x", 0), V(1));
    EXPECT_EQ(kiv_hash_get(ht, nullptr, KIV_HASH_KEY_STRING), V(1));
    EXPECT_EQ(kiv_hash_get(ht, nullptr, 0), V(1));
    EXPECT_EQ(kiv_hash_count(ht), 1u);
    kiv_hash_index_t *hi = kiv_hash_first(nullptr, ht);
    ASSERT_NE(hi, nullptr);
    // The key was given as null, but the stored one must be a real pointer, so that code reading
    // the key back needs no special case.
    ASSERT_NE(kiv_hash_this_key(hi), nullptr);
    EXPECT_EQ(kiv_hash_this_key_len(hi), 0);
    kiv_hash_set(ht, nullptr, KIV_HASH_KEY_STRING, nullptr);
    EXPECT_EQ(kiv_hash_count(ht), 0u);
}

TEST(HashFunction, DefaultHash) {
    kiv_ssize_t len = KIV_HASH_KEY_STRING;
    // The length goes in through a pointer because the function replaces the string marker with
    // the length it found, here 0.
    EXPECT_EQ(kiv_hashfunc_default("", &len), 0u);
    EXPECT_EQ(len, 0);
    len = KIV_HASH_KEY_STRING;
    // h = h * 33 + byte from 0: "ab" = 97 * 33 + 98; bytes are unsigned.
    EXPECT_EQ(kiv_hashfunc_default("ab", &len), 97u * 33 + 98);
    EXPECT_EQ(len, 2);
    len = 2;
    // With signed bytes 0xff would count as -1 and give a different hash; as 255 it gives 255 * 33
    // + 1 = 8416.
    EXPECT_EQ(kiv_hashfunc_default("\xff\x01", &len), 255u * 33 + 1);
    len = 3;
    // The explicit length includes the final zero byte, which adds nothing but still multiplies:
    // 3299 * 33 = 108867.
    EXPECT_EQ(kiv_hashfunc_default("ab\0", &len), (97u * 33 + 98) * 33);
    // Wraps in 32 bits.
    const std::string long_key(40, 'z');
    // The model wraps modulo 2^32 by its type. With 'z' = 122 the sum first passes 2^32 at the
    // sixth of the 40 characters.
    std::uint32_t expect = 0;
    for (char c : long_key) {
        expect = expect * 33 + static_cast<unsigned char>(c);
    }
    len = KIV_HASH_KEY_STRING;
    EXPECT_EQ(kiv_hashfunc_default(long_key.c_str(), &len), expect);
}

// A custom function must write the real length back when it is given the string marker, because
// the table uses that length for comparing and storing the key. An empty key has no first byte to
// read and hashes to 0.
unsigned int first_byte_hash(const char *key, kiv_ssize_t *klen) {
    if (*klen == KIV_HASH_KEY_STRING) {
        *klen = static_cast<kiv_ssize_t>(std::strlen(key));
    }
    return *klen > 0 ? static_cast<unsigned char>(key[0]) : 0;
}

TEST_F(HashTest, CustomFunctionResolvesTheLength) {
    kiv_hash_t *ht = kiv_hash_make_custom(pool, first_byte_hash);
    ASSERT_NE(ht, nullptr);
    // Every key starting with 'k' collides; chains still tell them apart.
    kiv_hash_set(ht, "k1", KIV_HASH_KEY_STRING, V(1));
    kiv_hash_set(ht, "k2", KIV_HASH_KEY_STRING, V(2));
    kiv_hash_set(ht, "k", KIV_HASH_KEY_STRING, V(3));
    EXPECT_EQ(kiv_hash_get(ht, "k1", 2), V(1));
    EXPECT_EQ(kiv_hash_get(ht, "k2", KIV_HASH_KEY_STRING), V(2));
    EXPECT_EQ(kiv_hash_get(ht, "k", 1), V(3));
    // The stored hash is the custom function's plain result, with no seed mixed in. 'k' is 107, so
    // with a mask of 15 the chain sits in bucket 107 & 15 = 11.
    EXPECT_EQ(ht->array['k' & ht->max]->hash, static_cast<unsigned int>('k'));
    const std::map<std::string, const void *> expect = {{"k1", V(1)}, {"k2", V(2)}, {"k", V(3)}};
    EXPECT_EQ(contents(ht), expect);
}

TEST_F(HashTest, GrowsAtTheSixteenthAndThirtySecondEntry) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    std::vector<std::string> keys;
    // All keys are made before the first insertion. A push_back that reallocates could move the
    // strings and leave the table with dangling key pointers.
    for (int i = 0; i < 40; ++i) {
        keys.push_back("key" + std::to_string(i));
    }
    EXPECT_EQ(buckets(ht), 16u);
    for (int i = 0; i < 40; ++i) {
        kiv_hash_set(ht, keys[i].c_str(), KIV_HASH_KEY_STRING, V(i));
        const unsigned int n = static_cast<unsigned int>(i + 1);
        SCOPED_TRACE(n);
        // n is the count after the insertion: 15 entries still have 16 buckets, the 16th brings
        // 32, the 31st keeps them, and the 32nd brings 64, which lasts up to 40.
        EXPECT_EQ(buckets(ht), n < 16 ? 16u : n < 32 ? 32u : 64u);
    }
    // Every entry sits in the bucket of its stored hash, which is the key's
    // hash: growth relinks without rehashing, and loses nothing.
    std::map<std::string, const void *> expect;
    for (int i = 0; i < 40; ++i) {
        expect[keys[i]] = V(i);
        EXPECT_EQ(kiv_hash_get(ht, keys[i].c_str(), KIV_HASH_KEY_STRING), V(i));
    }
    EXPECT_EQ(contents(ht), expect);
    for (unsigned int b = 0; b < buckets(ht); ++b) {
        for (const kiv_hash_entry_t *e = ht->array[b]; e != nullptr; e = e->next) {
            // This holds only if growth moved each entry to the bucket its hash selects under the
            // new, wider mask.
            EXPECT_EQ(e->hash & ht->max, b);
        }
    }
}

TEST_F(HashTest, IterationOrderIsBucketsThenChains) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    for (int i = 0; i < 20; ++i) {
        kiv_hash_set(ht, K(i), KIV_HASH_KEY_STRING, V(i));
    }
    // The expected order is read from the table's own structure after it has grown to 32 buckets,
    // so the test does not depend on the seed. Entries are compared by address.
    std::vector<const kiv_hash_entry_t *> expect;
    for (unsigned int b = 0; b < buckets(ht); ++b) {
        for (const kiv_hash_entry_t *e = ht->array[b]; e != nullptr; e = e->next) {
            expect.push_back(e);
        }
    }
    std::vector<const kiv_hash_entry_t *> seen;
    // Passing a pool gives an iterator separate from the one inside the table, which a null pool
    // selects.
    for (kiv_hash_index_t *hi = kiv_hash_first(pool, ht); hi != nullptr; hi = kiv_hash_next(hi)) {
        seen.push_back(hi->this_entry);
    }
    EXPECT_EQ(seen, expect);
    EXPECT_EQ(seen.size(), 20u);
}

TEST_F(HashTest, DeletingTheCurrentEntryDuringIterationContinues) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    std::vector<std::string> keys;
    for (int i = 0; i < 30; ++i) {
        // The multiples of 7919 are all different, so there are exactly 30 keys. The vector owns
        // their text, so a key stays readable after its entry is deleted.
        keys.push_back(std::to_string(i * 7919));
    }
    for (int i = 0; i < 30; ++i) {
        kiv_hash_set(ht, keys[i].c_str(), KIV_HASH_KEY_STRING, V(i));
    }
    std::set<std::string> seen;
    for (kiv_hash_index_t *hi = kiv_hash_first(nullptr, ht); hi != nullptr; hi = kiv_hash_next(hi)) {
        const auto *key = static_cast<const char *>(kiv_hash_this_key(hi));
        seen.insert(key);
        // seen grows by one per step, so the entries at its even sizes, 2 to 30, are deleted: 15
        // of them. Each is the iterator's current entry at that moment, so moving on must not
        // depend on a link that the deletion changed.
        if (seen.size() % 2 == 0) {
            kiv_hash_set(ht, key, KIV_HASH_KEY_STRING, nullptr);
        }
    }
    EXPECT_EQ(seen.size(), 30u) << "every entry was visited once";
    EXPECT_EQ(kiv_hash_count(ht), 15u);
    EXPECT_EQ(contents(ht).size(), 15u);
}

TEST_F(HashTest, ClearEmptiesAndKeepsTheBuckets) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    for (int i = 0; i < 20; ++i) {
        kiv_hash_set(ht, K(i), KIV_HASH_KEY_STRING, V(i));
    }
    // Twenty entries have passed the growth at 16, so a clear that went back to the initial size
    // would show below.
    ASSERT_EQ(buckets(ht), 32u);
    // An iteration with the table's own iterator ends with the clear.
    kiv_hash_index_t *hi = kiv_hash_first(nullptr, ht);
    ASSERT_NE(hi, nullptr);
    kiv_hash_clear(ht);
    // The iterator was taken before the clear, when more entries were still to come. It must now
    // end and not follow links into entries that are on the free list.
    EXPECT_EQ(kiv_hash_next(hi), nullptr);
    EXPECT_EQ(kiv_hash_count(ht), 0u);
    EXPECT_EQ(buckets(ht), 32u);
    EXPECT_EQ(kiv_hash_first(nullptr, ht), nullptr);
    EXPECT_EQ(kiv_hash_get(ht, K(3), KIV_HASH_KEY_STRING), nullptr);
    // The entries went to the free list and are used again.
    int on_free_list = 0;
    for (const kiv_hash_entry_t *e = ht->free; e != nullptr; e = e->next) {
        ++on_free_list;
    }
    // All twenty entries must be on the list; a smaller number would mean that the clear lost some
    // of them.
    EXPECT_EQ(on_free_list, 20);
    kiv_hash_set(ht, "again", KIV_HASH_KEY_STRING, V(1));
    EXPECT_EQ(kiv_hash_get(ht, "again", KIV_HASH_KEY_STRING), V(1));
    EXPECT_EQ(kiv_hash_count(ht), 1u);
}

TEST_F(HashTest, CopyHasTheSameBucketsOrderAndSeed) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    for (int i = 0; i < 25; ++i) {
        kiv_hash_set(ht, K(i), KIV_HASH_KEY_STRING, V(i));
    }
    kiv_hash_t *copy = kiv_hash_copy(pool, ht);
    ASSERT_NE(copy, nullptr);
    // Stored hashes are only meaningful with the same mask and seed, so both must match if the
    // copy is to take them over unchanged.
    EXPECT_EQ(copy->max, ht->max);
    EXPECT_EQ(copy->seed, ht->seed);
    EXPECT_EQ(copy->count, ht->count);
    EXPECT_EQ(kiv_hash_pool_get(copy), pool);
    for (unsigned int b = 0; b < buckets(ht); ++b) {
        const kiv_hash_entry_t *e = ht->array[b];
        const kiv_hash_entry_t *c = copy->array[b];
        // Both chains are walked in step. Keys and values are the same pointers, while the entries
        // themselves must be different objects.
        for (; e != nullptr && c != nullptr; e = e->next, c = c->next) {
            EXPECT_NE(e, c);
            EXPECT_EQ(c->key, e->key);
            EXPECT_EQ(c->val, e->val);
            EXPECT_EQ(c->hash, e->hash);
        }
        // Since no entry is shared, the two can be equal only when both are null, which means that
        // both chains ended together.
        EXPECT_EQ(e, c) << "chains of bucket " << b << " differ in length";
    }
    // The copy is independent.
    kiv_hash_set(copy, K(0), KIV_HASH_KEY_STRING, nullptr);
    kiv_hash_set(copy, "new", KIV_HASH_KEY_STRING, V(40));
    EXPECT_EQ(kiv_hash_get(ht, K(0), KIV_HASH_KEY_STRING), V(0));
    EXPECT_EQ(kiv_hash_get(ht, "new", KIV_HASH_KEY_STRING), nullptr);
    // One key was removed from the copy and one added, so 25 - 1 + 1 leaves the count where it
    // was.
    EXPECT_EQ(kiv_hash_count(copy), 25u);

    kiv_hash_t *empty = kiv_hash_copy(pool, kiv_hash_make(pool));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(kiv_hash_count(empty), 0u);
    EXPECT_EQ(kiv_hash_first(nullptr, empty), nullptr);
}

// "a" is in both tables and keeps the overlay's value. Two and two entries with one shared key
// give three.
TEST_F(HashTest, OverlayValuesWin) {
    kiv_hash_t *overlay = kiv_hash_make(pool);
    kiv_hash_t *base = kiv_hash_make(pool);
    kiv_hash_set(overlay, "a", 1, V(1));
    kiv_hash_set(overlay, "b", 1, V(2));
    kiv_hash_set(base, "a", 1, V(3));
    kiv_hash_set(base, "c", 1, V(4));
    kiv_hash_t *res = kiv_hash_overlay(pool, overlay, base);
    ASSERT_NE(res, nullptr);
    const std::map<std::string, const void *> expect = {{"a", V(1)}, {"b", V(2)}, {"c", V(4)}};
    EXPECT_EQ(contents(res), expect);
    EXPECT_EQ(kiv_hash_count(res), 3u);
    // The result takes its seed from the base, so an overlay entry copied with its old hash could
    // not be found; the lookup of "b" below depends on the new one.
    EXPECT_EQ(res->seed, base->seed);
    // Neither input changed.
    EXPECT_EQ(contents(overlay), (std::map<std::string, const void *>{{"a", V(1)}, {"b", V(2)}}));
    EXPECT_EQ(contents(base), (std::map<std::string, const void *>{{"a", V(3)}, {"c", V(4)}}));
    // The result works as a table: the overlay's entries were rehashed with
    // the base's seed.
    EXPECT_EQ(kiv_hash_get(res, "b", 1), V(2));
    kiv_hash_set(res, "d", 1, V(5));
    EXPECT_EQ(kiv_hash_get(res, "d", 1), V(5));
}

struct MergeCall {
    const void *overlay_val;
    const void *base_val;
    const void *data;
    std::string key;
};
// Kept outside the callback so that its data argument stays free to be checked itself. A test has
// to clear the list before it merges.
std::vector<MergeCall> merge_calls;

// Called once for each key that both tables hold. It returns V(9), a value in neither input, so
// finding it in the result shows that the callback's return value was stored.
void *join(kiv_pool_t *, const void *key, kiv_ssize_t klen, const void *overlay_val, const void *base_val,
           const void *data) {
    merge_calls.push_back({overlay_val, base_val, data, std::string(static_cast<const char *>(key), klen)});
    return V(9);
}

TEST_F(HashTest, MergeCallsTheMergerForSharedKeys) {
    kiv_hash_t *overlay = kiv_hash_make(pool);
    kiv_hash_t *base = kiv_hash_make(pool);
    kiv_hash_set(overlay, "a", 1, V(1));
    kiv_hash_set(overlay, "b", 1, V(2));
    kiv_hash_set(base, "a", 1, V(3));
    kiv_hash_set(base, "c", 1, V(4));
    merge_calls.clear();
    // V(7) is just a recognisable pointer: the merge has to hand it to the callback unchanged.
    kiv_hash_t *res = kiv_hash_merge(pool, overlay, base, join, V(7));
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(merge_calls.size(), 1u);
    EXPECT_EQ(merge_calls[0].key, "a");
    EXPECT_EQ(merge_calls[0].overlay_val, V(1));
    EXPECT_EQ(merge_calls[0].base_val, V(3));
    EXPECT_EQ(merge_calls[0].data, V(7));
    const std::map<std::string, const void *> expect = {{"a", V(9)}, {"b", V(2)}, {"c", V(4)}};
    EXPECT_EQ(contents(res), expect);
}

TEST_F(HashTest, MergeSizesTheResultAndKeepsTheBaseFunction) {
    kiv_hash_t *overlay = kiv_hash_make(pool);
    // The two tables have different hash functions, so the result shows whose it kept. All keys
    // begin with 'k', so under the base's function they share one chain.
    kiv_hash_t *base = kiv_hash_make_custom(pool, first_byte_hash);
    for (int i = 0; i < 10; ++i) {
        kiv_hash_set(overlay, K(i), KIV_HASH_KEY_STRING, V(i));
        // The base gets k20 to k29 and the overlay k0 to k9. No key is shared, so all 20 entries
        // remain and the null merger is never needed.
        kiv_hash_set(base, K(i + 20), KIV_HASH_KEY_STRING, V(i + 20));
    }
    kiv_hash_t *res = kiv_hash_merge(pool, overlay, base, nullptr, nullptr);
    ASSERT_NE(res, nullptr);
    // 20 entries exceed 15 buckets' mask: one doubling, and no growth after.
    EXPECT_EQ(buckets(res), 32u);
    EXPECT_EQ(kiv_hash_count(res), 20u);
    EXPECT_EQ(res->hash_func, base->hash_func);
    for (int i = 0; i < 10; ++i) {
        // An overlay key is found only if its entry was hashed again with the base's function.
        EXPECT_EQ(kiv_hash_get(res, K(i), KIV_HASH_KEY_STRING), V(i));
        EXPECT_EQ(kiv_hash_get(res, K(i + 20), KIV_HASH_KEY_STRING), V(i + 20));
    }
    kiv_hash_t *empty = kiv_hash_overlay(pool, kiv_hash_make(pool), kiv_hash_make(pool));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(kiv_hash_count(empty), 0u);
    EXPECT_EQ(buckets(empty), 16u);
}

// Counts down one per entry and returns 0, which stops the walk, when the count reaches 0; any
// positive rest returns 1 to go on.
int count_until(void *rec, const void *, kiv_ssize_t, const void *) {
    int *left = static_cast<int *>(rec);
    return --*left > 0 ? 1 : 0;
}

TEST_F(HashTest, DoWalksUntilTheCallbackStops) {
    kiv_hash_t *ht = kiv_hash_make(pool);
    int left = 5;
    EXPECT_EQ(kiv_hash_do(count_until, &left, ht), 1) << "an empty table";
    EXPECT_EQ(left, 5) << "the callback was not called";
    for (int i = 0; i < 10; ++i) {
        kiv_hash_set(ht, K(i), KIV_HASH_KEY_STRING, V(i));
    }
    left = 100;
    // Ten entries take 100 down to 90 without a stop, so the walk reports 1. Starting from 3, the
    // third call reaches 0 and the walk reports 0.
    EXPECT_EQ(kiv_hash_do(count_until, &left, ht), 1);
    EXPECT_EQ(left, 90);
    left = 3;
    EXPECT_EQ(kiv_hash_do(count_until, &left, ht), 0);
    EXPECT_EQ(left, 0);
    // It does not use the table's own iterator.
    kiv_hash_index_t *hi = kiv_hash_first(nullptr, ht);
    const kiv_hash_entry_t *current = hi->this_entry;
    left = 100;
    kiv_hash_do(count_until, &left, ht);
    // hi is the table's own iterator, still on its first entry. If the walk had used it, it would
    // have moved on.
    EXPECT_EQ(hi->this_entry, current);
}

TEST_F(HashTest, SeedsDifferBetweenTables) {
    std::set<unsigned int> seeds;
    for (int i = 0; i < 8; ++i) {
        seeds.insert(kiv_hash_make(pool)->seed);
    }
    // Asks only that the eight seeds are not all equal, since two tables may get the same seed by
    // chance.
    EXPECT_GT(seeds.size(), 1u);
}

// Random inserts, replacements, deletions and lookups against
// std::unordered_map, with short keys so that they often collide.
TEST_F(HashTest, RandomisedAgainstUnorderedMap) {
    // A fixed seed makes each run use the same sequence, so the step printed by a failure can be
    // reached again.
    std::mt19937 rng(20261222);
    kiv_hash_t *ht = kiv_hash_make(pool);
    std::unordered_map<std::string, const void *> model;
    std::vector<std::string> keys;
    // Keys have 0 to 3 bytes out of five possible ones, a zero byte or 'a' to 'd'. At most 1 + 5 +
    // 25 + 125 = 156 differ, so the 600 slots hold many repeats and the steps hit the same keys
    // again and again.
    for (int i = 0; i < 600; ++i) {
        std::string k;
        const int len = static_cast<int>(rng() % 4);
        for (int j = 0; j < len; ++j) {
            k += static_cast<char>(rng() % 3 == 0 ? '\0' : 'a' + rng() % 4);
        }
        keys.push_back(k);
    }
    for (int step = 0; step < 20000; ++step) {
        // The vector is complete by now and no longer changes, so the key pointers given to the
        // table stay valid.
        const std::string &k = keys[rng() % keys.size()];
        // Of ten outcomes, five insert or replace, three delete and two look up. Deletions often
        // name an absent key, which must change nothing in the table or the model.
        const unsigned int op = rng() % 10;
        if (op < 5) {
            void *v = V(static_cast<int>(rng() % 64));
            kiv_hash_set(ht, k.data(), static_cast<kiv_ssize_t>(k.size()), v);
            model[k] = v;
        } else if (op < 8) {
            kiv_hash_set(ht, k.data(), static_cast<kiv_ssize_t>(k.size()), nullptr);
            model.erase(k);
        } else {
            const auto it = model.find(k);
            ASSERT_EQ(kiv_hash_get(ht, k.data(), static_cast<kiv_ssize_t>(k.size())),
                      it == model.end() ? nullptr : it->second)
                << "step " << step;
        }
        // The count is compared after every step, while the full contents are compared only every
        // 2000 steps, first at step 1999, which makes ten times in all.
        ASSERT_EQ(kiv_hash_count(ht), model.size()) << "step " << step;
        if (step % 2000 == 1999) {
            // The model has no fixed order, so it is put into an ordered map of the same type that
            // contents returns.
            const std::map<std::string, const void *> expect(model.begin(), model.end());
            ASSERT_EQ(contents(ht), expect);
            // Copying at these points also tests the copy on a table that has been through many
            // deletions and reused entries.
            kiv_hash_t *copy = kiv_hash_copy(pool, ht);
            ASSERT_EQ(contents(copy), expect);
        }
    }
}

}  // namespace
