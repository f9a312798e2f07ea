// The SHA-256 hash object: the library's SHA-256 behind the three function
// slots that the random generator (and callers' own code) use.
#include <new>

#include "kiv_pools.h"
#include "kiv_random.h"
#include "random/sha256.h"

namespace {

// The object and its context in one allocation.
struct Sha256Object {
    kiv_crypto_hash_t hash;
    SHA256_CTX ctx;
};

SHA256_CTX *context(kiv_crypto_hash_t *h) noexcept {
    return static_cast<SHA256_CTX *>(h->data);
}

void sha256_init(kiv_crypto_hash_t *h) {
    kiv__SHA256_Init(context(h));
}

void sha256_add(kiv_crypto_hash_t *h, const void *data, kiv_size_t bytes) {
    kiv__SHA256_Update(context(h), static_cast<const sha2_byte *>(data), bytes);
}

void sha256_finish(kiv_crypto_hash_t *h, unsigned char *result) {
    kiv__SHA256_Final(result, context(h));
}

}  // namespace

extern "C" KIV_DECLARE(kiv_crypto_hash_t *) kiv_crypto_sha256_new(kiv_pool_t *pool) {
    void *mem = kiv_palloc(pool, sizeof(Sha256Object));
    if (mem == nullptr) {
        return nullptr;
    }
    auto *obj = new (mem) Sha256Object;
    obj->hash.init = sha256_init;
    obj->hash.add = sha256_add;
    obj->hash.finish = sha256_finish;
    obj->hash.size = kSha256DigestLength;
    obj->hash.data = &obj->ctx;
    return &obj->hash;
}
