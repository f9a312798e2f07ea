// SHA-256 against libgcrypt (Debian's mingw build) over 1 MB buffers and
// 64-byte messages, and the system random bytes against a direct call of
// the system's generator.
#include <winsock2.h>
// The peer's header wants Winsock 2 before <windows.h> (from bench.h).
#include <gcrypt.h>

#include "bench.h"
// After <windows.h>, which they need.
#include <ntsecapi.h>
#include <wincrypt.h>

#include <random>

#include "kiv.h"
// The benchmark's own copy of the SHA-256 core (linked from the family's
// internals), to time the portable code on processors where the library
// would choose the SHA extensions.
#include "random/sha256.h"

namespace {

std::vector<unsigned char> random_buffer(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> b(n);
    for (auto &c : b) {
        c = static_cast<unsigned char>(rng());
    }
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    bench::parse_args(argc, argv);
    kiv_initialize();
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    if (gcry_check_version(nullptr) == nullptr) {
        std::fprintf(stderr, "libgcrypt did not start\n");
        return 1;
    }
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

    std::vector<bench::Row> rows;
    kiv_crypto_hash_t *h = kiv_crypto_sha256_new(pool);
    unsigned char digest[32];

    // 1 MB buffers: several different ones in turn, so neither side hashes
    // a buffer it has just hashed while the other's sits in the cache.
    const std::size_t big = bench::tiny ? 4096 : 1 << 20;
    const int big_count = 4;
    std::vector<std::vector<unsigned char>> bigs;
    for (int i = 0; i < big_count; ++i) {
        bigs.push_back(random_buffer(big, 100 + i));
    }
    const int big_rounds = bench::tiny ? 1 : 8;
    const long big_ops = big_rounds * big_count;
    // The peer's side of both 1 MB rows.
    const auto gcry_big = [&] {
        for (int r = 0; r < big_rounds; ++r) {
            for (const auto &b : bigs) {
                gcry_md_hash_buffer(GCRY_MD_SHA256, digest, b.data(), b.size());
                bench::keep(digest);
            }
        }
    };
    rows.push_back(bench::compare(
        "sha256", "1 MB buffer (SHA extensions where present)", "libgcrypt gcry_md_hash_buffer", "<= 1.0",
        big_ops,
        [&] {
            for (int r = 0; r < big_rounds; ++r) {
                for (const auto &b : bigs) {
                    h->init(h);
                    h->add(h, b.data(), static_cast<kiv_size_t>(b.size()));
                    h->finish(h, digest);
                    bench::keep(digest);
                }
            }
        },
        gcry_big));

    // 64-byte messages, all different. libgcrypt's best use for many small
    // messages is its one-shot call: for SHA-256 it hashes the buffer
    // directly, without a handle, and measures faster here than one open
    // handle reset between messages (md_reset/write/read).
    const int small_count = bench::tiny ? 64 : 1 << 16;
    const std::vector<unsigned char> smalls = random_buffer(64 * static_cast<std::size_t>(small_count), 7);
    rows.push_back(bench::compare(
        "sha256", "64-byte messages", "libgcrypt gcry_md_hash_buffer", "<= 1.0", small_count,
        [&] {
            for (int i = 0; i < small_count; ++i) {
                h->init(h);
                h->add(h, smalls.data() + 64 * i, 64);
                h->finish(h, digest);
                bench::keep(digest);
            }
        },
        [&] {
            for (int i = 0; i < small_count; ++i) {
                gcry_md_hash_buffer(GCRY_MD_SHA256, digest, smalls.data() + 64 * i, 64);
                bench::keep(digest);
            }
        }));

    // The portable code alone, for processors without the SHA extensions;
    // no target, information only.
    kiv::sha256_force_portable(true);
    rows.push_back(bench::compare(
        "sha256", "1 MB buffer (portable code)", "libgcrypt gcry_md_hash_buffer", nullptr, big_ops,
        [&] {
            for (int r = 0; r < big_rounds; ++r) {
                for (const auto &b : bigs) {
                    SHA256_CTX ctx;
                    kiv__SHA256_Init(&ctx);
                    kiv__SHA256_Update(&ctx, b.data(), b.size());
                    kiv__SHA256_Final(digest, &ctx);
                    bench::keep(digest);
                }
            }
        },
        gcry_big));
    kiv::sha256_force_portable(false);

    // System random bytes against CryptGenRandom on a context the caller
    // holds, the way its careful users call it.
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        std::fprintf(stderr, "CryptAcquireContextA failed: %lu\n", GetLastError());
        return 1;
    }
    struct Size {
        const char *name;
        std::size_t bytes;
        int count;
    };
    const Size sizes[] = {{"16-byte requests", 16, bench::tiny ? 10 : 20000},
                          {"64 KB requests", 65536, bench::tiny ? 2 : 200}};
    std::vector<unsigned char> out(65536);
    for (const Size &s : sizes) {
        const auto n = static_cast<DWORD>(s.bytes);
        // kiv's side of both rows of this size.
        const auto kiv_bytes = [&] {
            for (int i = 0; i < s.count; ++i) {
                kiv_generate_random_bytes(out.data(), n);
                bench::keep(out[0]);
            }
        };
        rows.push_back(bench::compare("random", (std::string("kiv_generate_random_bytes, ") + s.name).c_str(),
                                      "CryptGenRandom (held context)", "<= 1.05", s.count, kiv_bytes, [&] {
                                          for (int i = 0; i < s.count; ++i) {
                                              CryptGenRandom(prov, n, out.data());
                                              bench::keep(out[0]);
                                          }
                                      }));
        rows.push_back(bench::compare("random", (std::string("kiv_generate_random_bytes, ") + s.name).c_str(),
                                      "RtlGenRandom", nullptr, s.count, kiv_bytes, [&] {
                                          for (int i = 0; i < s.count; ++i) {
                                              RtlGenRandom(out.data(), n);
                                              bench::keep(out[0]);
                                          }
                                      }));
    }
    CryptReleaseContext(prov, 0);

    // The generator itself: no peer, its cost per output byte.
    kiv_random_t *g = kiv_random_standard_new(pool);
    const std::vector<unsigned char> entropy = random_buffer(1024, 3);
    for (int i = 0; i < 354; ++i) {
        kiv_random_add_entropy(g, entropy.data(), 1024);
    }
    const int gen_count = bench::tiny ? 10 : 20000;
    rows.push_back(bench::measure("random", "kiv_random_secure_bytes, 32-byte requests", gen_count, [&] {
        for (int i = 0; i < gen_count; ++i) {
            kiv_random_secure_bytes(g, out.data(), 32);
            bench::keep(out[0]);
        }
    }));
    rows.push_back(bench::measure("random", "kiv_random_add_entropy, 1 KB", gen_count, [&] {
        for (int i = 0; i < gen_count; ++i) {
            kiv_random_add_entropy(g, entropy.data(), 1024);
        }
    }));

    bench::print(rows);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
