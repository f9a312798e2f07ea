// The entropy-pool random generator: entropy spread over 32 pools that join
// reseeds at halving rates, output released in an insecure and a secure
// stage. It asks nothing of the system (the hashes are the caller's), so it
// also builds natively under the sanitizers.
#include <cstddef>
#include <cstring>

#include "internal/failure.h"
#include "internal/layout.h"
#include "internal/platform.h"
#include "kiv_pools.h"
#include "kiv_random.h"
#include "memory/cleanup.h"

// The records are part of the interface: callers allocate kiv_random_t
// themselves and read its fields. Their layout on the 32-bit target:
KIV_LAYOUT32(sizeof(kiv_random_pool_t) == 12);
KIV_LAYOUT32(offsetof(kiv_random_t, entropy_pools) == 12);
KIV_LAYOUT32(offsetof(kiv_random_t, generation) == 20);
KIV_LAYOUT32(offsetof(kiv_random_t, key_hash) == 32);
KIV_LAYOUT32(offsetof(kiv_random_t, output_left) == 52);
KIV_LAYOUT32(offsetof(kiv_random_t, secure_base) == 64);
KIV_LAYOUT32(offsetof(kiv_random_t, next) == 72);  // both flags in the byte at 68
KIV_LAYOUT32(sizeof(kiv_random_t) == 76);
KIV_LAYOUT32(sizeof(kiv_crypto_hash_t) == 20);

namespace {

constexpr kiv_uint32_t kPoolCount = 32;
constexpr kiv_size_t kReseedSize = 32;
constexpr kiv_uint32_t kInsecureThreshold = 32;
constexpr kiv_uint32_t kSecureThreshold = 320;

// Under the address sanitizer a poisoned guard follows the pool array: the
// generator's next allocation would otherwise sit right behind it, and a
// walk past the last pool would read and write that unnoticed.
#if defined(KIV_ASAN)
constexpr kiv_size_t kPoolArrayGuard = 64;
#else
constexpr kiv_size_t kPoolArrayGuard = 0;
#endif

// Every live generator, newest first, so that after_fork can reach them all.
// Changed without a lock: generators are made and destroyed by one thread.
kiv_random_t *all_random = nullptr;

// Hashes n bytes at in into out. out may overlap in: a hash consumes its
// input in add, before finish writes.
void hash_into(kiv_crypto_hash_t *h, unsigned char *out, const unsigned char *in, kiv_size_t n) noexcept {
    h->init(h);
    h->add(h, in, n);
    h->finish(h, out);
}

kiv_size_t state_size(const kiv_random_t *g) noexcept {
    return g->output_hash->size + g->key_hash->size;
}

// Reseeds go into waiting_state while insecure output runs and secure output
// is still being built up; otherwise into state.
unsigned char *current_state(kiv_random_t *g) noexcept {
    return g->insecure_started && !g->secure_started ? g->waiting_state : g->state;
}

kiv_status_t random_cleanup(void *data) {
    auto *g = static_cast<kiv_random_t *>(data);
    for (kiv_random_t **link = &all_random; *link != nullptr; link = &(*link)->next) {
        if (*link == g) {
            *link = g->next;
            break;
        }
    }
    return KIV_SUCCESS;
}

// Pool n joins every 2^n-th reseed: pool 0 always, pool n > 0 while bit
// n - 1 of the generation is set. The walk stops at the last pool: a
// generation of 0xFFFFFFFF would otherwise carry it past the array, hashing
// and emptying memory that is not a pool.
bool pool_joins(kiv_uint32_t generation, kiv_uint32_t n) noexcept {
    return n == 0 || ((generation >> (n - 1)) & 1u) != 0;
}

void rekey(kiv_random_t *g) noexcept {
    unsigned char *state = current_state(g);
    kiv_crypto_hash_t *h = g->key_hash;
    h->init(h);
    h->add(h, state, state_size(g));
    for (kiv_uint32_t n = 0; n < g->pool_count && n < kPoolCount && pool_joins(g->generation, n); ++n) {
        kiv_random_pool_t *p = &g->entropy_pools[n];
        if (p->used != 0) {
            h->add(h, p->data, p->used);
        }
        p->used = 0;
    }
    h->finish(h, state + g->output_hash->size);
    ++g->generation;

    if (!g->insecure_started && g->generation > g->insecure_threshold) {
        g->insecure_started = 1;
        if (!g->secure_started) {
            std::memcpy(g->waiting_state, g->state, state_size(g));
            g->secure_base = g->generation;
        }
    }
    if (!g->secure_started && g->generation > g->secure_base + g->secure_threshold) {
        g->secure_started = 1;
        std::memcpy(g->state, g->waiting_state, state_size(g));
    }
}

// Appends one byte to an entropy pool, growing it in the generator's pool
// when full. False when the memory cannot be had (the pool's abort function
// has been told).
bool pool_append(kiv_random_t *g, kiv_random_pool_t *p, unsigned char byte) noexcept {
    if (p->capacity < p->used + 1) {
        const kiv_uint32_t capacity = (p->used + 1) * 2;
        auto *data = static_cast<unsigned char *>(kiv_palloc(g->pool, capacity));
        if (data == nullptr) {
            return false;
        }
        if (p->used != 0) {
            std::memcpy(data, p->data, p->used);
        }
        p->data = data;
        p->capacity = capacity;
    }
    p->data[p->used++] = byte;
    return true;
}

// Halves a full pool: each 2h bytes are hashed into h (h the entropy
// hash's size), in place from the front.
void compress_pool(kiv_random_t *g, kiv_random_pool_t *p) noexcept {
    const kiv_size_t h = g->entropy_hash->size;
    for (kiv_size_t r = 0; r < p->used / 2; r += h) {
        hash_into(g->entropy_hash, p->data + r, p->data + 2 * r, 2 * h);
    }
    p->used /= 2;
}

// A new output block: the whole state hashed into its first B bytes, those
// hashed into the block.
void kiv_random_block(kiv_random_t *g) noexcept {
    const kiv_size_t b = g->output_hash->size;
    hash_into(g->output_hash, g->state, g->state, state_size(g));
    hash_into(g->output_hash, g->output_block, g->state, b);
}

void kiv_random_bytes(kiv_random_t *g, unsigned char *out, kiv_size_t n) noexcept {
    const kiv_size_t b = g->output_hash->size;
    while (n != 0) {
        if (g->output_left == 0) {
            kiv_random_block(g);
            g->output_left = b;
        }
        const kiv_size_t take = n < g->output_left ? n : g->output_left;
        std::memcpy(out, g->output_block + b - g->output_left, take);
        g->output_left -= take;
        out += take;
        n -= take;
    }
}

// The id and the whole state hashed into the first K bytes of the state.
void mix_pid(kiv_random_t *g, unsigned char *state, kiv_int32_t pid) noexcept {
    kiv_crypto_hash_t *h = g->key_hash;
    h->init(h);
    h->add(h, state, state_size(g));
    h->add(h, &pid, sizeof(pid));
    h->finish(h, state);
}

void mixer(kiv_random_t *g, kiv_int32_t pid) noexcept {
    unsigned char *state = current_state(g);
    mix_pid(g, state, pid);
    if (state != g->state) {
        mix_pid(g, g->state, pid);
    }
    // One generation back changes which pools join the coming reseeds, so
    // that two processes part ways there too. A fresh generator stays at 0:
    // wrapping to 0xFFFFFFFF would make the next reseed take every pool and
    // leave the count meaningless for the thresholds.
    if (g->generation != 0) {
        --g->generation;
    }
    g->output_left = 0;
}

}  // namespace

extern "C" {

KIV_DECLARE(void)
kiv_random_init(kiv_random_t *g, kiv_pool_t *pool, kiv_crypto_hash_t *entropy_hash,
                kiv_crypto_hash_t *key_hash, kiv_crypto_hash_t *output_hash) {
    std::memset(g, 0, sizeof(*g));
    g->pool = pool;
    g->entropy_hash = entropy_hash;
    g->key_hash = key_hash;
    g->output_hash = output_hash;
    // A hash with no digest cannot serve: the rehash size below would
    // divide by 0, an output hash would never fill a request, and a key
    // hash would reseed nothing into the state. The generator then keeps no
    // pools, like one without memory, and never reaches a level.
    if (entropy_hash->size == 0 || key_hash->size == 0 || output_hash->size == 0) {
        return;
    }
    const kiv_size_t h = entropy_hash->size;
    g->rehash_size = ((1024 + 2 * h - 1) / h / 2) * h * 2;
    g->reseed_size = kReseedSize;
    g->insecure_threshold = kInsecureThreshold;
    g->secure_threshold = kSecureThreshold;
    g->secure_base = 0;

    const kiv_size_t size = state_size(g);
    constexpr kiv_size_t array_size = kPoolCount * sizeof(kiv_random_pool_t);
    g->entropy_pools = static_cast<kiv_random_pool_t *>(kiv_pcalloc(pool, array_size + kPoolArrayGuard));
    if (g->entropy_pools != nullptr) {
        KIV_POISON(reinterpret_cast<unsigned char *>(g->entropy_pools) + array_size, kPoolArrayGuard);
    }
    g->state = static_cast<unsigned char *>(kiv_pcalloc(pool, size));
    g->waiting_state = static_cast<unsigned char *>(kiv_pcalloc(pool, size));
    g->output_block = static_cast<unsigned char *>(kiv_pcalloc(pool, output_hash->size));
    // Without its memory (the pool's abort function has been told) the
    // generator keeps no pools: entropy is dropped and output never starts,
    // so nothing writes through a null pointer.
    if (g->entropy_pools == nullptr || g->state == nullptr || g->waiting_state == nullptr ||
        g->output_block == nullptr) {
        return;
    }
    // The list of live generators must lose g when its pool goes; without
    // room for the cleanup that unlinks it, it is not linked at all (the
    // list would otherwise point into freed memory), and, since nothing can
    // be returned here, the pool's abort function is told.
    if (kiv::cleanup_register(pool, g, random_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        kiv::report_nomem(pool);
        return;
    }
    g->pool_count = kPoolCount;
    g->next = all_random;
    all_random = g;
}

KIV_DECLARE(kiv_random_t *) kiv_random_standard_new(kiv_pool_t *pool) {
    auto *g = static_cast<kiv_random_t *>(kiv_palloc(pool, sizeof(kiv_random_t)));
    kiv_crypto_hash_t *entropy = kiv_crypto_sha256_new(pool);
    kiv_crypto_hash_t *key = kiv_crypto_sha256_new(pool);
    kiv_crypto_hash_t *output = kiv_crypto_sha256_new(pool);
    if (g == nullptr || entropy == nullptr || key == nullptr || output == nullptr) {
        return nullptr;
    }
    kiv_random_init(g, pool, entropy, key, output);
    return g;
}

KIV_DECLARE(void) kiv_random_add_entropy(kiv_random_t *g, const void *entropy, kiv_size_t bytes) {
    if (g->pool_count == 0) {
        return;
    }
    const auto *in = static_cast<const unsigned char *>(entropy);
    for (kiv_size_t i = 0; i < bytes; ++i) {
        kiv_random_pool_t *p = &g->entropy_pools[g->next_pool_index];
        if (++g->next_pool_index == g->pool_count) {
            g->next_pool_index = 0;
        }
        if (!pool_append(g, p, in[i])) {
            return;
        }
        if (p->used == g->rehash_size) {
            compress_pool(g, p);
        }
    }
    if (g->entropy_pools[0].used >= g->reseed_size) {
        rekey(g);
    }
}

KIV_DECLARE(kiv_status_t) kiv_random_secure_bytes(kiv_random_t *g, void *random, kiv_size_t bytes) {
    if (!g->secure_started) {
        return KIV_ENOTENOUGHENTROPY;
    }
    kiv_random_bytes(g, static_cast<unsigned char *>(random), bytes);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_random_insecure_bytes(kiv_random_t *g, void *random, kiv_size_t bytes) {
    if (!g->insecure_started) {
        return KIV_ENOTENOUGHENTROPY;
    }
    kiv_random_bytes(g, static_cast<unsigned char *>(random), bytes);
    return KIV_SUCCESS;
}

KIV_DECLARE(void) kiv_random_barrier(kiv_random_t *g) {
    g->secure_started = 0;
    g->secure_base = g->generation;
}

KIV_DECLARE(kiv_status_t) kiv_random_secure_ready(kiv_random_t *g) {
    return g->secure_started ? KIV_SUCCESS : KIV_ENOTENOUGHENTROPY;
}

KIV_DECLARE(kiv_status_t) kiv_random_insecure_ready(kiv_random_t *g) {
    return g->insecure_started ? KIV_SUCCESS : KIV_ENOTENOUGHENTROPY;
}

KIV_DECLARE(void) kiv_random_after_fork(kiv_proc_t *proc) {
    // The process record begins with its signed 32-bit id, and a pointer to
    // a struct converts to a pointer to its first member: the id can be read
    // without the process family's full definition of the record.
    const kiv_int32_t pid = *reinterpret_cast<const kiv_int32_t *>(proc);
    for (kiv_random_t *g = all_random; g != nullptr; g = g->next) {
        mixer(g, pid);
    }
}

}  // extern "C"
