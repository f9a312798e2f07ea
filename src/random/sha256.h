// The library's own SHA-256 (FIPS 180-4). Internal: only the hash object of
// kiv_random.h is exported. The core makes no system call, so it also builds
// natively under the sanitizers and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv_general.h"

using sha2_byte = std::uint8_t;

inline constexpr std::size_t kSha256BlockLength = 64;
inline constexpr std::size_t kSha256DigestLength = 32;
inline constexpr std::size_t kSha256DigestStringLength = 2 * kSha256DigestLength + 1;

struct SHA256_CTX {
    std::uint32_t state[8];
    // Bits hashed so far; on this little-endian platform the low word comes
    // first, as the record is described.
    std::uint64_t bitcount;
    sha2_byte buffer[kSha256BlockLength];
};
static_assert(offsetof(SHA256_CTX, bitcount) == 32);
static_assert(offsetof(SHA256_CTX, buffer) == 40);
static_assert(sizeof(SHA256_CTX) == 104);

extern "C" {
// Loads the initial hash values and clears the count and the buffer; a null
// context is ignored.
void kiv__SHA256_Init(SHA256_CTX *ctx) noexcept;
// Hashes len bytes of data; a zero len does nothing (data may then be null).
void kiv__SHA256_Update(SHA256_CTX *ctx, const sha2_byte *data, std::size_t len) noexcept;
// Pads, writes the 32-byte digest when digest is not null, and clears the
// whole context either way.
void kiv__SHA256_Final(sha2_byte digest[kSha256DigestLength], SHA256_CTX *ctx) noexcept;
// Writes the digest as 64 lower-case hexadecimal digits and a NUL into
// buffer and returns buffer; with a null buffer only clears the context and
// returns null.
char *kiv__SHA256_End(SHA256_CTX *ctx, char buffer[kSha256DigestStringLength]) noexcept;
// Init, Update and End in one call.
char *kiv__SHA256_Data(const sha2_byte *data, std::size_t len,
                       char digest[kSha256DigestStringLength]) noexcept;
// The compression function on one 64-byte block.
void kiv__SHA256_Transform(SHA256_CTX *ctx, const sha2_byte block[kSha256BlockLength]) noexcept;
}

namespace kiv {

// True when this processor has the SHA extensions (with SSSE3 and SSE4.1,
// which the accelerated rounds also use).
bool sha256_cpu_has_extensions() noexcept;

// Which compression code runs: the SHA extensions when the processor has
// them, the portable code otherwise. Forcing the portable code lets tests
// check it on processors that would never choose it.
void sha256_force_portable(bool portable) noexcept;
bool sha256_using_extensions() noexcept;

}  // namespace kiv
