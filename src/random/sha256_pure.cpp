// SHA-256 as FIPS 180-4 defines it: the portable compression function, one
// built on the processor's SHA extensions, chosen once at run time, and the
// padding and digest around them. No system calls: this file also builds
// natively under the sanitizers.
#include "random/sha256.h"

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KIV_SHA256_X86 1
#endif

namespace {

using std::uint32_t;
using std::uint64_t;

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes. Aligned for the accelerated code, which loads four at a time.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the
// first 8 primes.
constexpr uint32_t kInitial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

inline uint32_t load_be32(const sha2_byte *p) noexcept {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(sha2_byte *p, uint32_t v) noexcept {
    p[0] = static_cast<sha2_byte>(v >> 24);
    p[1] = static_cast<sha2_byte>(v >> 16);
    p[2] = static_cast<sha2_byte>(v >> 8);
    p[3] = static_cast<sha2_byte>(v);
}

inline uint32_t big_sigma0(uint32_t x) noexcept {
    return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
inline uint32_t big_sigma1(uint32_t x) noexcept {
    return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
inline uint32_t small_sigma0(uint32_t x) noexcept {
    return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3);
}
inline uint32_t small_sigma1(uint32_t x) noexcept {
    return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10);
}
// Ch and Maj in forms with one operation fewer than the standard's, same
// results.
inline uint32_t choose(uint32_t x, uint32_t y, uint32_t z) noexcept {
    return z ^ (x & (y ^ z));
}
inline uint32_t majority(uint32_t x, uint32_t y, uint32_t z) noexcept {
    return (x & y) | (z & (x | y));
}

// One round. Instead of shifting the eight working variables, the caller
// rotates the names it passes, so only d and h change.
inline void round(uint32_t a, uint32_t b, uint32_t c, uint32_t &d, uint32_t e, uint32_t f, uint32_t g,
                  uint32_t &h, uint32_t kw) noexcept {
    const uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + kw;
    d += t1;
    h = t1 + big_sigma0(a) + majority(a, b, c);
}

// The message schedule in a ring of 16 words: word t replaces word t - 16.
inline uint32_t schedule(uint32_t *w, int i) noexcept {
    w[i & 15] += small_sigma1(w[(i + 14) & 15]) + w[(i + 9) & 15] + small_sigma0(w[(i + 1) & 15]);
    return w[i & 15];
}

void blocks_portable(uint32_t *state, const sha2_byte *data, std::size_t blocks) noexcept {
    for (; blocks != 0; --blocks, data += kSha256BlockLength) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = load_be32(data + 4 * i);
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 16; i += 8) {
            round(a, b, c, d, e, f, g, h, kRound[i + 0] + w[i + 0]);
            round(h, a, b, c, d, e, f, g, kRound[i + 1] + w[i + 1]);
            round(g, h, a, b, c, d, e, f, kRound[i + 2] + w[i + 2]);
            round(f, g, h, a, b, c, d, e, kRound[i + 3] + w[i + 3]);
            round(e, f, g, h, a, b, c, d, kRound[i + 4] + w[i + 4]);
            round(d, e, f, g, h, a, b, c, kRound[i + 5] + w[i + 5]);
            round(c, d, e, f, g, h, a, b, kRound[i + 6] + w[i + 6]);
            round(b, c, d, e, f, g, h, a, kRound[i + 7] + w[i + 7]);
        }
        for (int i = 16; i < 64; i += 8) {
            round(a, b, c, d, e, f, g, h, kRound[i + 0] + schedule(w, i + 0));
            round(h, a, b, c, d, e, f, g, kRound[i + 1] + schedule(w, i + 1));
            round(g, h, a, b, c, d, e, f, kRound[i + 2] + schedule(w, i + 2));
            round(f, g, h, a, b, c, d, e, kRound[i + 3] + schedule(w, i + 3));
            round(e, f, g, h, a, b, c, d, kRound[i + 4] + schedule(w, i + 4));
            round(d, e, f, g, h, a, b, c, kRound[i + 5] + schedule(w, i + 5));
            round(c, d, e, f, g, h, a, b, kRound[i + 6] + schedule(w, i + 6));
            round(b, c, d, e, f, g, h, a, kRound[i + 7] + schedule(w, i + 7));
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(KIV_SHA256_X86)

// The accelerated code is compiled for the SHA extensions function by
// function, so that the rest of the library still runs on any x86. On the
// 32-bit target the caller's stack is only 4-byte aligned, while the vector
// spills need 16: the function realigns its own frame.
#define KIV_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#if defined(__i386__)
#define KIV_SHA_ENTRY __attribute__((target("sha,sse4.1,ssse3"), force_align_arg_pointer))
#else
#define KIV_SHA_ENTRY KIV_SHA_TARGET
#endif

// Four rounds: the message words plus their constants, two rounds in each
// sha256rnds2 (which takes its two words from the low half).
KIV_SHA_TARGET inline void quad(__m128i &abef, __m128i &cdgh, __m128i msg, int group) noexcept {
    const __m128i kw =
        _mm_add_epi32(msg, _mm_load_si128(reinterpret_cast<const __m128i *>(kRound + 4 * group)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, kw);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(kw, 0x0E));
}

// The words of group g + 1 of the schedule: target holds sha256msg1 of
// groups g - 3 and g - 2 already, older and newer are the raw words of
// groups g - 1 and g.
KIV_SHA_TARGET inline __m128i next_words(__m128i target, __m128i older, __m128i newer) noexcept {
    return _mm_sha256msg2_epu32(_mm_add_epi32(target, _mm_alignr_epi8(newer, older, 4)), newer);
}

KIV_SHA_ENTRY void blocks_extensions(uint32_t *state, const sha2_byte *data, std::size_t blocks) noexcept {
    // The instructions keep the working variables as (A, B, E, F) and
    // (C, D, G, H), highest lane first.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks != 0; --blocks, data += kSha256BlockLength) {
        // The state at the start of the block waits in memory until the
        // end: the 32-bit target has only eight vector registers, and left
        // to itself the compiler keeps a working variable in memory instead,
        // which puts a store and a load on the critical path of every block.
        alignas(16) __m128i saved[2];
        _mm_store_si128(&saved[0], abef);
        _mm_store_si128(&saved[1], cdgh);
        asm("" : "+m"(saved));
        const auto *in = reinterpret_cast<const __m128i *>(data);
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), swap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), swap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), swap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), swap);

        // After the four rounds of group g, the words of group g + 1 are
        // made from the raw words of groups g - 1 and g, and only then is
        // sha256msg1 applied to group g - 1 for the group after next.
        quad(abef, cdgh, m0, 0);
        quad(abef, cdgh, m1, 1);
        m0 = _mm_sha256msg1_epu32(m0, m1);
        quad(abef, cdgh, m2, 2);
        m1 = _mm_sha256msg1_epu32(m1, m2);
        quad(abef, cdgh, m3, 3);
        m0 = next_words(m0, m2, m3);
        m2 = _mm_sha256msg1_epu32(m2, m3);
        // Groups 4 to 15 rotate through the four registers. The last pass
        // makes words nobody uses, which costs less than a branch.
#pragma GCC unroll 4
        for (int g = 4; g < 16; g += 4) {
            quad(abef, cdgh, m0, g);
            m1 = next_words(m1, m3, m0);
            m3 = _mm_sha256msg1_epu32(m3, m0);
            quad(abef, cdgh, m1, g + 1);
            m2 = next_words(m2, m0, m1);
            m0 = _mm_sha256msg1_epu32(m0, m1);
            quad(abef, cdgh, m2, g + 2);
            m3 = next_words(m3, m1, m2);
            m1 = _mm_sha256msg1_epu32(m1, m2);
            quad(abef, cdgh, m3, g + 3);
            m0 = next_words(m0, m2, m3);
            m2 = _mm_sha256msg1_epu32(m2, m3);
        }
        abef = _mm_add_epi32(abef, _mm_load_si128(&saved[0]));
        cdgh = _mm_add_epi32(cdgh, _mm_load_si128(&saved[1]));
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), hgfe);
}

bool cpu_has_extensions() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

#else

bool cpu_has_extensions() noexcept {
    return false;
}

#endif

using BlocksFn = void (*)(uint32_t *, const sha2_byte *, std::size_t) noexcept;

BlocksFn best_blocks() noexcept {
#if defined(KIV_SHA256_X86)
    if (cpu_has_extensions()) {
        return blocks_extensions;
    }
#endif
    return blocks_portable;
}

void blocks_first(uint32_t *state, const sha2_byte *data, std::size_t blocks) noexcept;

// The compression code, chosen on the first call. Threads racing that call
// all choose the same code, so whichever store lands last is right.
std::atomic<BlocksFn> compress{blocks_first};

void blocks_first(uint32_t *state, const sha2_byte *data, std::size_t blocks) noexcept {
    const BlocksFn chosen = best_blocks();
    BlocksFn expected = blocks_first;
    compress.compare_exchange_strong(expected, chosen, std::memory_order_relaxed);
    compress.load(std::memory_order_relaxed)(state, data, blocks);
}

inline void run_blocks(uint32_t *state, const sha2_byte *data, std::size_t blocks) noexcept {
    compress.load(std::memory_order_relaxed)(state, data, blocks);
}

// A clearing that the optimiser may not drop as a dead store: contexts hold
// what was hashed, often keys.
void wipe(void *p, std::size_t n) noexcept {
    std::memset(p, 0, n);
    asm volatile("" : : "r"(p) : "memory");
}

}  // namespace

namespace kiv {

bool sha256_cpu_has_extensions() noexcept {
    return cpu_has_extensions();
}

void sha256_force_portable(bool portable) noexcept {
    compress.store(portable ? blocks_portable : best_blocks(), std::memory_order_relaxed);
}

bool sha256_using_extensions() noexcept {
    BlocksFn f = compress.load(std::memory_order_relaxed);
    if (f == blocks_first) {
        f = best_blocks();
    }
    return f != blocks_portable;
}

}  // namespace kiv

extern "C" {

void kiv__SHA256_Init(SHA256_CTX *ctx) noexcept {
    if (ctx == nullptr) {
        return;
    }
    std::memcpy(ctx->state, kInitial, sizeof(ctx->state));
    ctx->bitcount = 0;
    std::memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void kiv__SHA256_Transform(SHA256_CTX *ctx, const sha2_byte block[kSha256BlockLength]) noexcept {
    run_blocks(ctx->state, block, 1);
}

void kiv__SHA256_Update(SHA256_CTX *ctx, const sha2_byte *data, std::size_t len) noexcept {
    if (len == 0) {
        return;
    }
    std::size_t used = static_cast<std::size_t>((ctx->bitcount >> 3) % kSha256BlockLength);
    ctx->bitcount += static_cast<uint64_t>(len) << 3;
    if (used != 0) {
        const std::size_t room = kSha256BlockLength - used;
        if (len < room) {
            std::memcpy(ctx->buffer + used, data, len);
            return;
        }
        std::memcpy(ctx->buffer + used, data, room);
        run_blocks(ctx->state, ctx->buffer, 1);
        data += room;
        len -= room;
    }
    if (len >= kSha256BlockLength) {
        const std::size_t whole = len / kSha256BlockLength;
        run_blocks(ctx->state, data, whole);
        data += whole * kSha256BlockLength;
        len -= whole * kSha256BlockLength;
    }
    if (len != 0) {
        std::memcpy(ctx->buffer, data, len);
    }
}

void kiv__SHA256_Final(sha2_byte digest[kSha256DigestLength], SHA256_CTX *ctx) noexcept {
    if (digest != nullptr) {
        std::size_t used = static_cast<std::size_t>((ctx->bitcount >> 3) % kSha256BlockLength);
        ctx->buffer[used++] = 0x80;
        // The count takes the last 8 bytes of a block; when they are not
        // free, the padding runs on into a block of its own.
        if (used > kSha256BlockLength - 8) {
            std::memset(ctx->buffer + used, 0, kSha256BlockLength - used);
            run_blocks(ctx->state, ctx->buffer, 1);
            used = 0;
        }
        std::memset(ctx->buffer + used, 0, kSha256BlockLength - 8 - used);
        store_be32(ctx->buffer + 56, static_cast<uint32_t>(ctx->bitcount >> 32));
        store_be32(ctx->buffer + 60, static_cast<uint32_t>(ctx->bitcount));
        run_blocks(ctx->state, ctx->buffer, 1);
        for (int i = 0; i < 8; ++i) {
            store_be32(digest + 4 * i, ctx->state[i]);
        }
    }
    wipe(ctx, sizeof(*ctx));
}

char *kiv__SHA256_End(SHA256_CTX *ctx, char buffer[kSha256DigestStringLength]) noexcept {
    if (buffer == nullptr) {
        wipe(ctx, sizeof(*ctx));
        return nullptr;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    sha2_byte digest[kSha256DigestLength];
    kiv__SHA256_Final(digest, ctx);
    for (std::size_t i = 0; i < kSha256DigestLength; ++i) {
        buffer[2 * i] = kHex[digest[i] >> 4];
        buffer[2 * i + 1] = kHex[digest[i] & 15];
    }
    buffer[2 * kSha256DigestLength] = '\0';
    wipe(digest, sizeof(digest));
    return buffer;
}

char *kiv__SHA256_Data(const sha2_byte *data, std::size_t len,
                       char digest[kSha256DigestStringLength]) noexcept {
    SHA256_CTX ctx;
    kiv__SHA256_Init(&ctx);
    kiv__SHA256_Update(&ctx, data, len);
    return kiv__SHA256_End(&ctx, digest);
}

}  // extern "C"
