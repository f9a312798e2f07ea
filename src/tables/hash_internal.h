// The records of the hash table. Their layout is fixed: debugging tools and
// tests read them, and pool user data is built on the table.
#pragma once

#include <cstddef>

#include "internal/layout.h"
#include "kiv_hash.h"

typedef struct kiv_hash_entry_t kiv_hash_entry_t;
struct kiv_hash_entry_t {
    kiv_hash_entry_t *next;  // next entry of the bucket chain, or of the free list
    unsigned int hash;       // the full hash of the key
    const void *key;
    kiv_ssize_t klen;  // always resolved, never KIV_HASH_KEY_STRING
    const void *val;
};

struct kiv_hash_index_t {
    kiv_hash_t *ht;
    kiv_hash_entry_t *this_entry;
    kiv_hash_entry_t *next_entry;  // saved before the caller sees this_entry
    unsigned int bucket;           // the next bucket to look at
};

struct kiv_hash_t {
    kiv_pool_t *pool;
    kiv_hash_entry_t **array;  // max + 1 buckets
    kiv_hash_index_t iterator;
    unsigned int count;
    unsigned int max;  // the bucket mask, 2^k - 1
    unsigned int seed;
    kiv_hashfunc_t hash_func;  // null: the default hash started at seed
    kiv_hash_entry_t *free;    // deleted entries, reused by insertions
};

KIV_LAYOUT32(sizeof(kiv_hash_entry_t) == 20);
KIV_LAYOUT32(sizeof(kiv_hash_index_t) == 16);
KIV_LAYOUT32(sizeof(kiv_hash_t) == 44);
KIV_LAYOUT32(offsetof(kiv_hash_t, count) == 24 && offsetof(kiv_hash_t, free) == 40);
