/** @file
 * kiv: hash tables mapping byte-string keys to pointers. Neither keys nor
 * values are copied: the table keeps the caller's pointers, which must live
 * as long as the table. Storage comes from the table's pool; a table is not
 * safe for concurrent use. */
#ifndef KIV_HASH_H
#define KIV_HASH_H

#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** As a key length: the key is a NUL-terminated string to be measured. A null
 * key with this length is the empty key. */
#define KIV_HASH_KEY_STRING (-1)

typedef struct kiv_hash_t kiv_hash_t;
/** An iteration over a table (from kiv_hash_first). */
typedef struct kiv_hash_index_t kiv_hash_index_t;

/** A hash function: hashes klen bytes of key, or, when *klen is
 * KIV_HASH_KEY_STRING, the string up to its NUL, storing its length through
 * klen. */
typedef unsigned int (*kiv_hashfunc_t)(const char *key, kiv_ssize_t *klen);

/** The default hash started at 0: h = h * 33 + byte over the key's bytes. */
KIV_DECLARE(unsigned int) kiv_hashfunc_default(const char *key, kiv_ssize_t *klen);

/** An empty table of 16 buckets in pool, hashing with the default function
 * and a seed that differs between tables and runs (so iteration order is not
 * reproducible). Null when the pool has no memory. */
KIV_DECLARE(kiv_hash_t *) kiv_hash_make(kiv_pool_t *pool);
/** As kiv_hash_make, hashing with hash_func instead. */
KIV_DECLARE(kiv_hash_t *) kiv_hash_make_custom(kiv_pool_t *pool, kiv_hashfunc_t hash_func);
/** A copy of h in pool, made in one allocation: same buckets, order, seed and
 * function; keys and values are shared with h. Null when out of memory. */
KIV_DECLARE(kiv_hash_t *) kiv_hash_copy(kiv_pool_t *pool, const kiv_hash_t *h);

/** Inserts or replaces the value of a key; a null val deletes the key. A
 * replaced entry keeps the key pointer of its first insertion. When the
 * entry cannot be allocated the pool's abort function has been called and
 * the table is unchanged. */
KIV_DECLARE(void) kiv_hash_set(kiv_hash_t *ht, const void *key, kiv_ssize_t klen, const void *val);
/** The value of a key, or null. */
KIV_DECLARE(void *) kiv_hash_get(kiv_hash_t *ht, const void *key, kiv_ssize_t klen);
/** The number of entries. */
KIV_DECLARE(unsigned int) kiv_hash_count(kiv_hash_t *ht);
/** Deletes every entry; the bucket array keeps its size. */
KIV_DECLARE(void) kiv_hash_clear(kiv_hash_t *ht);

/** Starts an iteration: buckets in order, each chain from head to tail. The
 * iterator comes from p, or is the table's own when p is null (growth and
 * kiv_hash_clear end an iteration with that one). Null for an empty table.
 * The current entry may be deleted before kiv_hash_next; an insertion during
 * the iteration may make it skip or repeat entries. */
KIV_DECLARE(kiv_hash_index_t *) kiv_hash_first(kiv_pool_t *p, kiv_hash_t *ht);
/** The same iterator on the next entry, or null at the end. */
KIV_DECLARE(kiv_hash_index_t *) kiv_hash_next(kiv_hash_index_t *hi);
/** Stores the current entry's key, key length (always resolved, never
 * KIV_HASH_KEY_STRING) and value through each pointer that is not null. */
KIV_DECLARE(void) kiv_hash_this(kiv_hash_index_t *hi, const void **key, kiv_ssize_t *klen, void **val);
/** The current entry's key. */
KIV_DECLARE(const void *) kiv_hash_this_key(kiv_hash_index_t *hi);
/** The current entry's key length (always resolved, never KIV_HASH_KEY_STRING). */
KIV_DECLARE(kiv_ssize_t) kiv_hash_this_key_len(kiv_hash_index_t *hi);
/** The current entry's value. */
KIV_DECLARE(void *) kiv_hash_this_val(kiv_hash_index_t *hi);

/** The value to store for a key present in both tables of a merge. */
typedef void *(*kiv_hash_merger_t)(kiv_pool_t *p, const void *key, kiv_ssize_t klen, const void *overlay_val,
                                   const void *base_val, const void *data);

/** A new table in p with the entries of both: where a key is in both, the
 * overlay's value wins. Neither input changes. Null when out of memory. */
KIV_DECLARE(kiv_hash_t *) kiv_hash_overlay(kiv_pool_t *p, const kiv_hash_t *overlay, const kiv_hash_t *base);
/** As kiv_hash_overlay, but a key in both gets merger(p, key, klen, overlay's
 * value, base's value, data) (the overlay's value when merger is null). The
 * result uses base's hash function and seed. */
KIV_DECLARE(kiv_hash_t *)
kiv_hash_merge(kiv_pool_t *p, const kiv_hash_t *overlay, const kiv_hash_t *base, kiv_hash_merger_t merger,
               const void *data);

/** Called for each entry by kiv_hash_do; returning 0 stops the walk. */
typedef int(kiv_hash_do_callback_t)(void *rec, const void *key, kiv_ssize_t klen, const void *value);
/** Calls comp(rec, key, klen, value) for each entry in iteration order until
 * it returns 0. Returns 0 when stopped that way, otherwise 1 (also for an
 * empty table). */
KIV_DECLARE(int) kiv_hash_do(kiv_hash_do_callback_t *comp, void *rec, const kiv_hash_t *ht);

/** The table's pool. */
KIV_DECLARE(kiv_pool_t *) kiv_hash_pool_get(const kiv_hash_t *thehash);

#ifdef __cplusplus
}
#endif

#endif /* KIV_HASH_H */
