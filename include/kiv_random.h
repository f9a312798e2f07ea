/* kiv: SHA-256 behind a small hash object, the entropy-pool random
 * generator, the system's random bytes and UUIDs. */
#ifndef KIV_RANDOM_H
#define KIV_RANDOM_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The process record of the process functions. Only its first member, the
 * signed 32-bit process id, is read here, so this header needs no more than
 * the tag. C99 forbids repeating a typedef: the guard leaves it out when the
 * process header has already made it (or another header has). */
#if !defined(KIV_PROC_H) && !defined(KIV_PROC_T_DECLARED)
#define KIV_PROC_T_DECLARED 1
typedef struct kiv_proc_t kiv_proc_t;
#endif

/** A hash behind three function slots, so that the random generator can use
 * any hash of this shape. `init` starts a new digest, `add` feeds `bytes`
 * bytes, `finish` writes the `size`-byte digest to `result`. `data` is the
 * hash's own state. The generator hashes in place (the result may land on
 * the bytes just added), so `add` must take in its bytes before it returns
 * rather than keep the pointer. */
typedef struct kiv_crypto_hash_t kiv_crypto_hash_t;
typedef void kiv_crypto_hash_init_t(kiv_crypto_hash_t *hash);
typedef void kiv_crypto_hash_add_t(kiv_crypto_hash_t *hash, const void *data, kiv_size_t bytes);
typedef void kiv_crypto_hash_finish_t(kiv_crypto_hash_t *hash, unsigned char *result);

struct kiv_crypto_hash_t {
    kiv_crypto_hash_init_t *init;
    kiv_crypto_hash_add_t *add;
    kiv_crypto_hash_finish_t *finish;
    kiv_size_t size;
    void *data;
};

/** A new SHA-256 hash object (FIPS 180-4) allocated, together with its
 * context, from pool; it lives as long as the pool. Its `size` is 32 and its
 * context is not started until `init` is called; after `finish` the context
 * is cleared and `init` must be called again before the next digest. Null
 * only when the pool's allocation fails (the pool's abort function has then
 * been called). */
KIV_DECLARE(kiv_crypto_hash_t *) kiv_crypto_sha256_new(kiv_pool_t *pool);

/** One entropy pool of a generator: `used` bytes of `data` (pool memory of
 * `capacity` bytes) waiting to join a reseed. */
typedef struct kiv_random_pool_t {
    unsigned char *data;
    kiv_uint32_t used;
    kiv_uint32_t capacity;
} kiv_random_pool_t;

/** The generator. Entropy fed to it is spread over `pool_count` (32) pools;
 * pool n joins one reseed in 2^n. Output counts as insecure after 32
 * reseeds and as secure after 320 more. `state` and `waiting_state` hold
 * B + K bytes (B the output hash's size, K the key hash's), `output_block`
 * B bytes. The flags share one byte: insecure_started is bit 0,
 * secure_started bit 1. */
typedef struct kiv_random_t kiv_random_t;
struct kiv_random_t {
    kiv_pool_t *pool;
    kiv_crypto_hash_t *entropy_hash;
    kiv_uint32_t pool_count;
    kiv_random_pool_t *entropy_pools;
    kiv_uint32_t next_pool_index;
    kiv_uint32_t generation;
    kiv_size_t rehash_size;
    kiv_size_t reseed_size;
    kiv_crypto_hash_t *key_hash;
    kiv_crypto_hash_t *output_hash;
    unsigned char *state;
    unsigned char *waiting_state;
    unsigned char *output_block;
    kiv_size_t output_left;
    kiv_uint32_t insecure_threshold;
    kiv_uint32_t secure_threshold;
    kiv_uint32_t secure_base;
#if defined(__GNUC__)
    /* Bit-fields of a byte type are an extension in C99 (C++ allows them). */
    __extension__ unsigned char insecure_started : 1;
    __extension__ unsigned char secure_started : 1;
#else
    unsigned char insecure_started : 1;
    unsigned char secure_started : 1;
#endif
    kiv_random_t *next;
};

/** Sets up the caller's generator record g: its entropy pools, states and
 * output block are allocated from pool, and it joins the process-wide list
 * of live generators until pool is cleared or destroyed. entropy_hash
 * compresses full entropy pools, key_hash reseeds, output_hash makes the
 * output; all three must stay valid as long as g and be used by nothing
 * else meanwhile. A hash whose `size` is 0 cannot serve: g then takes no
 * entropy, never joins the list and never reaches a level (as when pool
 * cannot give the memory). The list is kept without a lock: make and
 * destroy generators from one thread. */
KIV_DECLARE(void)
kiv_random_init(kiv_random_t *g, kiv_pool_t *pool, kiv_crypto_hash_t *entropy_hash,
                kiv_crypto_hash_t *key_hash, kiv_crypto_hash_t *output_hash);

/** A new generator allocated from pool and set up as kiv_random_init does,
 * with three new SHA-256 objects of its own. Null only when the pool's
 * allocation fails. */
KIV_DECLARE(kiv_random_t *) kiv_random_standard_new(kiv_pool_t *pool);

/** Feeds `bytes` bytes of entropy to g, one byte to each pool in turn. A
 * call that leaves at least 32 bytes in the first pool reseeds g once at
 * its end. entropy may be null only when bytes is 0. */
KIV_DECLARE(void) kiv_random_add_entropy(kiv_random_t *g, const void *entropy, kiv_size_t bytes);

/** Writes `bytes` bytes of secure output to random. KIV_ENOTENOUGHENTROPY,
 * with nothing written, until g has reached the secure level. */
KIV_DECLARE(kiv_status_t) kiv_random_secure_bytes(kiv_random_t *g, void *random, kiv_size_t bytes);

/** Writes `bytes` bytes of output to random once g has reseeded more than
 * 32 times; KIV_ENOTENOUGHENTROPY, with nothing written, before. */
KIV_DECLARE(kiv_status_t) kiv_random_insecure_bytes(kiv_random_t *g, void *random, kiv_size_t bytes);

/** Withdraws the secure level of g until more than 320 further reseeds
 * have happened; insecure output goes on. */
KIV_DECLARE(void) kiv_random_barrier(kiv_random_t *g);

/** KIV_SUCCESS when g gives secure output, else KIV_ENOTENOUGHENTROPY. */
KIV_DECLARE(kiv_status_t) kiv_random_secure_ready(kiv_random_t *g);

/** KIV_SUCCESS when g gives insecure output, else KIV_ENOTENOUGHENTROPY. */
KIV_DECLARE(kiv_status_t) kiv_random_insecure_ready(kiv_random_t *g);

/** Mixes the process id of proc (only that first member is read) into the
 * state of every live generator, discards their buffered output and moves
 * their reseed count back by one (never below 0), so that generators of
 * two processes that started alike part ways. */
KIV_DECLARE(void) kiv_random_after_fork(kiv_proc_t *proc);

/** Fills buf with `length` bytes from the system's cryptographic random
 * source. KIV_SUCCESS only when all of them were written (a length of 0
 * succeeds at once); otherwise the folded Windows error, or KIV_EGENERAL
 * when the system gives none, and the contents of buf must not be used. */
KIV_DECLARE(kiv_status_t) kiv_generate_random_bytes(unsigned char *buf, kiv_size_t length);

/** Writes a new UUID from the system's generator to the 16 bytes at
 * uuid_data, in the system's own byte order (the GUID layout). KIV_SUCCESS
 * also when the system says it is unique only on this computer;
 * KIV_EGENERAL for any other answer, when the bytes must not be used. */
KIV_DECLARE(kiv_status_t) kiv_os_uuid_get(unsigned char *uuid_data);

#ifdef __cplusplus
}
#endif

#endif /* KIV_RANDOM_H */
