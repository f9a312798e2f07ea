// Fuzzes SHA-256 against the host's OpenSSL: the message fed in pieces that
// the input chooses, through the compression code it chooses, and through
// the hash object; every digest must equal OpenSSL's.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "kiv_random.h"
#include "random/sha256.h"

namespace {

// A heap copy of exactly n bytes, so that a read past the message is seen.
std::unique_ptr<std::uint8_t[]> exact_bytes(const std::uint8_t *p, std::size_t n) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n == 0 ? 1 : n]);
    if (n != 0) {
        std::memcpy(copy.get(), p, n);
    }
    return copy;
}

}  // namespace

// Input: one byte choosing the code (bit 0: portable) and the piece pattern
// (the other bits seed it), then the message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    fuzz::start_pools();
    const std::uint8_t control = data[0];
    const std::size_t len = size - 1;
    const auto msg = exact_bytes(data + 1, len);

    std::uint8_t want[32];
    unsigned int want_len = 0;
    fuzz::check(EVP_Digest(msg.get(), len, want, &want_len, EVP_sha256(), nullptr) == 1 && want_len == 32);

    kiv::sha256_force_portable((control & 1) != 0);
    SHA256_CTX ctx;
    kiv__SHA256_Init(&ctx);
    std::uint32_t seed = control >> 1;
    for (std::size_t at = 0; at < len;) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>((seed >> 16) % 140, len - at);
        kiv__SHA256_Update(&ctx, msg.get() + at, piece);
        at += piece;
    }
    std::uint8_t got[32];
    kiv__SHA256_Final(got, &ctx);
    fuzz::check(std::memcmp(got, want, 32) == 0);
    static const SHA256_CTX zero{};
    fuzz::check(std::memcmp(&ctx, &zero, sizeof(ctx)) == 0);

    // The object on the same message, whole.
    kiv_pool_t *pool = nullptr;
    fuzz::check(kiv_pool_create_ex(&pool, nullptr, nullptr, nullptr) == KIV_SUCCESS);
    kiv_crypto_hash_t *h = kiv_crypto_sha256_new(pool);
    h->init(h);
    h->add(h, msg.get(), len);
    h->finish(h, got);
    fuzz::check(std::memcmp(got, want, 32) == 0);
    kiv_pool_destroy(pool);
    kiv::sha256_force_portable(false);
    return 0;
}
