// Hash tables: chained buckets, doubling growth that reuses stored hashes,
// a free list of deleted entries, copies, merges and iteration. Pure logic.
#include <cstdint>
#include <cstring>

#include "kiv_time.h"
#include "memory/userdata_table.h"
#include "tables/hash_internal.h"

namespace {

constexpr unsigned int kInitialMax = 15;  // 16 buckets

// Null keys are stored as this empty string, so iteration never hands the
// caller a null key pointer.
constexpr char kEmptyKey[] = "";

// hash * 33 + byte for every byte, four bytes a step: hash * 33^4 plus the
// four bytes times 33^3, 33^2, 33 and 1 is the same value in unsigned 32-bit
// arithmetic, with a quarter of the dependent multiplications. The string
// form looks at each byte before it reads the next, so it never reads past
// the terminating NUL.
constexpr unsigned int k33_2 = 33u * 33u;
constexpr unsigned int k33_3 = k33_2 * 33u;
constexpr unsigned int k33_4 = k33_3 * 33u;

inline unsigned int hashfunc_default(const char *char_key, kiv_ssize_t *klen, unsigned int hash) noexcept {
    const auto *key = reinterpret_cast<const unsigned char *>(char_key);
    const unsigned char *p = key;
    if (*klen == KIV_HASH_KEY_STRING) {
        for (;;) {
            const unsigned int b0 = p[0];
            if (b0 == 0) {
                break;
            }
            const unsigned int b1 = p[1];
            if (b1 == 0) {
                hash = hash * 33u + b0;
                p += 1;
                break;
            }
            const unsigned int b2 = p[2];
            if (b2 == 0) {
                hash = hash * k33_2 + b0 * 33u + b1;
                p += 2;
                break;
            }
            const unsigned int b3 = p[3];
            if (b3 == 0) {
                hash = hash * k33_3 + b0 * k33_2 + b1 * 33u + b2;
                p += 3;
                break;
            }
            hash = hash * k33_4 + b0 * k33_3 + b1 * k33_2 + b2 * 33u + b3;
            p += 4;
        }
        *klen = p - key;
    } else {
        const unsigned char *end = key + *klen;
        for (; end - p >= 4; p += 4) {
            hash = hash * k33_4 + p[0] * k33_3 + p[1] * k33_2 + p[2] * 33u + p[3];
        }
        for (; p < end; ++p) {
            hash = hash * 33u + *p;
        }
    }
    return hash;
}

// A null key (with any length) is the empty key: hashing or comparing
// through it would dereference null.
inline void normalise_key(const void *&key, kiv_ssize_t &klen) noexcept {
    if (key == nullptr) {
        key = kEmptyKey;
        klen = 0;
    }
}

inline unsigned int hash_key(const kiv_hash_t *ht, const void *key, kiv_ssize_t *klen) noexcept {
    if (ht->hash_func != nullptr) {
        return ht->hash_func(static_cast<const char *>(key), klen);
    }
    return hashfunc_default(static_cast<const char *>(key), klen, ht->seed);
}

// Keys are short: comparing them here, four bytes at a time, costs less
// than a call into the C run-time's memcmp. The same pointer with the same
// length is the same key without reading it.
inline bool same_bytes(const unsigned char *a, const unsigned char *b, std::size_t n) noexcept {
    if (a == b) {
        return true;
    }
    for (; n >= 4; n -= 4, a += 4, b += 4) {
        std::uint32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        if (x != y) {
            return false;
        }
    }
    for (; n > 0; --n, ++a, ++b) {
        if (*a != *b) {
            return false;
        }
    }
    return true;
}

inline bool same_key(const kiv_hash_entry_t *e, const void *key, kiv_ssize_t klen) noexcept {
    return e->klen == klen &&
           same_bytes(static_cast<const unsigned char *>(e->key), static_cast<const unsigned char *>(key),
                      static_cast<std::size_t>(klen));
}

// The link (bucket head or an entry's next field) that points at the key's
// entry, or at the null that ends its chain when the key is absent. klen
// must be resolved; hash is the key's full hash.
inline kiv_hash_entry_t **find_link(kiv_hash_t *ht, unsigned int hash, const void *key,
                                    kiv_ssize_t klen) noexcept {
    kiv_hash_entry_t **link = &ht->array[hash & ht->max];
    for (kiv_hash_entry_t *e; (e = *link) != nullptr; link = &e->next) {
        if (e->hash == hash && same_key(e, key, klen)) {
            break;
        }
    }
    return link;
}

// The mask of a table with twice the buckets, and the size of that bucket
// array; false when either would overflow.
inline bool doubled(unsigned int max, unsigned int *new_max, std::size_t *bytes) noexcept {
    if (max > UINT32_MAX / 2) {
        return false;
    }
    *new_max = max * 2 + 1;
    return !__builtin_mul_overflow(static_cast<std::size_t>(*new_max) + 1, sizeof(kiv_hash_entry_t *), bytes);
}

// The state the table's own iterator is left in after running to its end.
inline void finish_iterator(kiv_hash_t *ht, unsigned int bucket) noexcept {
    ht->iterator.ht = ht;
    ht->iterator.this_entry = nullptr;
    ht->iterator.next_entry = nullptr;
    ht->iterator.bucket = bucket;
}

// Doubles the buckets, relinking the entries in place by their stored hash
// (nothing is rehashed): buckets in order, each chain from head to tail, each
// entry pushed at the head of its new bucket. The old array stays in the
// pool. When no memory is to be had the table simply keeps its size.
void expand_array(kiv_hash_t *ht) noexcept {
    const unsigned int old_max = ht->max;
    unsigned int new_max;
    std::size_t bytes;
    if (!doubled(old_max, &new_max, &bytes)) {
        return;
    }
    auto **new_array = static_cast<kiv_hash_entry_t **>(kiv_pcalloc(ht->pool, bytes));
    if (new_array == nullptr) {
        return;
    }
    for (unsigned int i = 0; i <= old_max; ++i) {
        kiv_hash_entry_t *e = ht->array[i];
        while (e != nullptr) {
            kiv_hash_entry_t *next = e->next;
            kiv_hash_entry_t **head = &new_array[e->hash & new_max];
            e->next = *head;
            *head = e;
            e = next;
        }
    }
    ht->array = new_array;
    ht->max = new_max;
    finish_iterator(ht, old_max + 1);
}

kiv_hash_t *make_table(kiv_pool_t *pool, kiv_hashfunc_t hash_func) noexcept {
    kiv_time_t now = kiv_time_now();
    auto *ht = static_cast<kiv_hash_t *>(kiv_palloc(pool, sizeof(kiv_hash_t)));
    if (ht == nullptr) {
        return nullptr;
    }
    auto **array =
        static_cast<kiv_hash_entry_t **>(kiv_pcalloc(pool, sizeof(kiv_hash_entry_t *) * (kInitialMax + 1)));
    if (array == nullptr) {
        return nullptr;
    }
    ht->pool = pool;
    ht->array = array;
    finish_iterator(ht, 0);
    ht->count = 0;
    ht->max = kInitialMax;
    // The seed varies between tables and runs: the time, the pool, the table
    // and the creating call's stack all go in.
    const auto now_bits = static_cast<kiv_uint64_t>(now);
    ht->seed = (static_cast<unsigned int>(now_bits >> 32) ^ static_cast<unsigned int>(now_bits) ^
                static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(pool)) ^
                static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(ht)) ^
                static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(&now))) -
               1;
    ht->hash_func = hash_func;
    ht->free = nullptr;
    return ht;
}

inline kiv_hash_index_t *iterator_next(kiv_hash_index_t *hi) noexcept {
    const kiv_hash_t *ht = hi->ht;
    hi->this_entry = hi->next_entry;
    while (hi->this_entry == nullptr) {
        if (hi->bucket > ht->max) {
            return nullptr;
        }
        hi->this_entry = ht->array[hi->bucket++];
    }
    hi->next_entry = hi->this_entry->next;
    return hi;
}

inline kiv_hash_index_t *iterator_first(kiv_hash_index_t *hi, const kiv_hash_t *ht) noexcept {
    hi->ht = const_cast<kiv_hash_t *>(ht);
    hi->this_entry = nullptr;
    hi->next_entry = nullptr;
    hi->bucket = 0;
    return iterator_next(hi);
}

}  // namespace

namespace kiv {

bool hash_set_checked(kiv_hash_t *ht, const void *key, kiv_ssize_t klen, const void *val) noexcept {
    normalise_key(key, klen);
    const unsigned int hash = hash_key(ht, key, &klen);
    kiv_hash_entry_t **link = find_link(ht, hash, key, klen);
    kiv_hash_entry_t *e = *link;
    if (e == nullptr) {
        if (val == nullptr) {
            return true;
        }
        e = ht->free;
        if (e != nullptr) {
            ht->free = e->next;
        } else {
            e = static_cast<kiv_hash_entry_t *>(kiv_palloc(ht->pool, sizeof(kiv_hash_entry_t)));
            if (e == nullptr) {
                return false;
            }
        }
        e->next = nullptr;
        e->hash = hash;
        e->key = key;
        e->klen = klen;
        *link = e;
        ++ht->count;
    } else if (val == nullptr) {
        *link = e->next;
        e->next = ht->free;
        ht->free = e;
        --ht->count;
        return true;
    }
    e->val = val;
    if (ht->count > ht->max) {
        expand_array(ht);
    }
    return true;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(unsigned int) kiv_hashfunc_default(const char *key, kiv_ssize_t *klen) {
    if (key == nullptr) {
        *klen = 0;
        return 0;
    }
    return hashfunc_default(key, klen, 0);
}

KIV_DECLARE(kiv_hash_t *) kiv_hash_make(kiv_pool_t *pool) {
    return make_table(pool, nullptr);
}

KIV_DECLARE(kiv_hash_t *) kiv_hash_make_custom(kiv_pool_t *pool, kiv_hashfunc_t hash_func) {
    return make_table(pool, hash_func);
}

KIV_DECLARE(kiv_hash_t *) kiv_hash_copy(kiv_pool_t *pool, const kiv_hash_t *orig) {
    // One block: the record, the buckets, then the entries. Every part
    // already exists in orig, so the sum cannot exceed the address space,
    // but it is checked all the same.
    const std::size_t buckets = static_cast<std::size_t>(orig->max) + 1;
    std::size_t size;
    std::size_t entries_size;
    if (__builtin_mul_overflow(buckets, sizeof(kiv_hash_entry_t *), &size) ||
        __builtin_mul_overflow(static_cast<std::size_t>(orig->count), sizeof(kiv_hash_entry_t),
                               &entries_size) ||
        __builtin_add_overflow(size, entries_size, &size) ||
        __builtin_add_overflow(size, sizeof(kiv_hash_t), &size)) {
        return nullptr;
    }
    auto *ht = static_cast<kiv_hash_t *>(kiv_palloc(pool, size));
    if (ht == nullptr) {
        return nullptr;
    }
    ht->pool = pool;
    ht->free = nullptr;
    ht->count = orig->count;
    ht->max = orig->max;
    ht->seed = orig->seed;
    ht->hash_func = orig->hash_func;
    ht->array = reinterpret_cast<kiv_hash_entry_t **>(ht + 1);
    finish_iterator(ht, 0);
    kiv_hash_entry_t *slot = reinterpret_cast<kiv_hash_entry_t *>(ht->array + buckets);
    for (std::size_t i = 0; i < buckets; ++i) {
        kiv_hash_entry_t **link = &ht->array[i];
        for (const kiv_hash_entry_t *e = orig->array[i]; e != nullptr; e = e->next) {
            slot->hash = e->hash;
            slot->key = e->key;
            slot->klen = e->klen;
            slot->val = e->val;
            *link = slot;
            link = &slot->next;
            ++slot;
        }
        *link = nullptr;
    }
    return ht;
}

KIV_DECLARE(void *) kiv_hash_get(kiv_hash_t *ht, const void *key, kiv_ssize_t klen) {
    normalise_key(key, klen);
    const unsigned int hash = hash_key(ht, key, &klen);
    const kiv_hash_entry_t *e = *find_link(ht, hash, key, klen);
    return e != nullptr ? const_cast<void *>(e->val) : nullptr;
}

KIV_DECLARE(void) kiv_hash_set(kiv_hash_t *ht, const void *key, kiv_ssize_t klen, const void *val) {
    kiv::hash_set_checked(ht, key, klen, val);
}

KIV_DECLARE(unsigned int) kiv_hash_count(kiv_hash_t *ht) {
    return ht->count;
}

KIV_DECLARE(void) kiv_hash_clear(kiv_hash_t *ht) {
    // Every entry goes to the free list, bucket by bucket; the table's own
    // iterator ends, as after a walk over the whole table.
    for (unsigned int i = 0; i <= ht->max; ++i) {
        kiv_hash_entry_t *e = ht->array[i];
        while (e != nullptr) {
            kiv_hash_entry_t *next = e->next;
            e->next = ht->free;
            ht->free = e;
            e = next;
        }
        ht->array[i] = nullptr;
    }
    ht->count = 0;
    finish_iterator(ht, ht->max + 1);
}

KIV_DECLARE(kiv_hash_index_t *) kiv_hash_first(kiv_pool_t *p, kiv_hash_t *ht) {
    kiv_hash_index_t *hi = &ht->iterator;
    if (p != nullptr) {
        hi = static_cast<kiv_hash_index_t *>(kiv_palloc(p, sizeof(kiv_hash_index_t)));
        if (hi == nullptr) {
            return nullptr;
        }
    }
    return iterator_first(hi, ht);
}

KIV_DECLARE(kiv_hash_index_t *) kiv_hash_next(kiv_hash_index_t *hi) {
    return iterator_next(hi);
}

KIV_DECLARE(void) kiv_hash_this(kiv_hash_index_t *hi, const void **key, kiv_ssize_t *klen, void **val) {
    if (key != nullptr) {
        *key = hi->this_entry->key;
    }
    if (klen != nullptr) {
        *klen = hi->this_entry->klen;
    }
    if (val != nullptr) {
        *val = const_cast<void *>(hi->this_entry->val);
    }
}

KIV_DECLARE(const void *) kiv_hash_this_key(kiv_hash_index_t *hi) {
    return hi->this_entry->key;
}

KIV_DECLARE(kiv_ssize_t) kiv_hash_this_key_len(kiv_hash_index_t *hi) {
    return hi->this_entry->klen;
}

KIV_DECLARE(void *) kiv_hash_this_val(kiv_hash_index_t *hi) {
    return const_cast<void *>(hi->this_entry->val);
}

KIV_DECLARE(kiv_hash_t *) kiv_hash_overlay(kiv_pool_t *p, const kiv_hash_t *overlay, const kiv_hash_t *base) {
    return kiv_hash_merge(p, overlay, base, nullptr, nullptr);
}

KIV_DECLARE(kiv_hash_t *)
kiv_hash_merge(kiv_pool_t *p, const kiv_hash_t *overlay, const kiv_hash_t *base, kiv_hash_merger_t merger,
               const void *data) {
    auto *res = static_cast<kiv_hash_t *>(kiv_palloc(p, sizeof(kiv_hash_t)));
    if (res == nullptr) {
        return nullptr;
    }
    res->pool = p;
    res->free = nullptr;
    res->hash_func = base->hash_func;
    res->seed = base->seed;
    res->count = base->count;
    res->max = overlay->max > base->max ? overlay->max : base->max;
    // Both counts are of entries that exist, so their sum cannot wrap.
    const std::size_t total = static_cast<std::size_t>(base->count) + overlay->count;
    std::size_t bytes = (static_cast<std::size_t>(res->max) + 1) * sizeof(kiv_hash_entry_t *);
    if (total > res->max && !doubled(res->max, &res->max, &bytes)) {
        return nullptr;
    }
    res->array = static_cast<kiv_hash_entry_t **>(kiv_pcalloc(p, bytes));
    if (res->array == nullptr) {
        return nullptr;
    }
    finish_iterator(res, 0);
    kiv_hash_entry_t *slot = nullptr;
    if (total > 0) {
        std::size_t entries_size;
        if (__builtin_mul_overflow(total, sizeof(kiv_hash_entry_t), &entries_size)) {
            return nullptr;
        }
        slot = static_cast<kiv_hash_entry_t *>(kiv_palloc(p, entries_size));
        if (slot == nullptr) {
            return nullptr;
        }
    }
    for (unsigned int k = 0; k <= base->max; ++k) {
        for (const kiv_hash_entry_t *e = base->array[k]; e != nullptr; e = e->next) {
            kiv_hash_entry_t **head = &res->array[e->hash & res->max];
            slot->klen = e->klen;
            slot->key = e->key;
            slot->val = e->val;
            slot->hash = e->hash;
            slot->next = *head;
            *head = slot++;
        }
    }
    for (unsigned int k = 0; k <= overlay->max; ++k) {
        for (const kiv_hash_entry_t *e = overlay->array[k]; e != nullptr; e = e->next) {
            // The overlay's hashes may come from another seed or function.
            kiv_ssize_t klen = e->klen;
            const unsigned int hash = hash_key(res, e->key, &klen);
            kiv_hash_entry_t **head = &res->array[hash & res->max];
            kiv_hash_entry_t *ent = *head;
            while (ent != nullptr && !same_key(ent, e->key, e->klen)) {
                ent = ent->next;
            }
            if (ent != nullptr) {
                ent->val = merger != nullptr ? merger(p, e->key, e->klen, e->val, ent->val, data) : e->val;
                continue;
            }
            slot->klen = e->klen;
            slot->key = e->key;
            slot->val = e->val;
            slot->hash = hash;
            slot->next = *head;
            *head = slot++;
            ++res->count;
        }
    }
    return res;
}

KIV_DECLARE(int) kiv_hash_do(kiv_hash_do_callback_t *comp, void *rec, const kiv_hash_t *ht) {
    kiv_hash_index_t hix;
    for (kiv_hash_index_t *hi = iterator_first(&hix, ht); hi != nullptr; hi = iterator_next(hi)) {
        if (comp(rec, hi->this_entry->key, hi->this_entry->klen, hi->this_entry->val) == 0) {
            return 0;
        }
    }
    return 1;
}

KIV_DECLARE(kiv_pool_t *) kiv_hash_pool_get(const kiv_hash_t *thehash) {
    return thehash->pool;
}

}  // extern "C"
