// SHA-256 against the published test vectors and digests made elsewhere,
// through both compression codes (the SHA extensions and the portable code)
// and through the hash object.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kiv_test.h"
#include "random/sha256.h"
#include "sha256_lengths.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const std::uint8_t *d, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

Bytes bytes_of(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

Bytes length_message(std::size_t n) {
    Bytes m(n);
    for (std::size_t j = 0; j < n; ++j) {
        m[j] = static_cast<std::uint8_t>(j * 167 + n * 13 + 5);
    }
    return m;
}

// The digest of m fed in pieces of the given sizes, cycling through them.
std::string digest_in_pieces(const Bytes &m, const std::vector<std::size_t> &pieces) {
    SHA256_CTX ctx;
    kiv__SHA256_Init(&ctx);
    std::size_t at = 0;
    for (std::size_t i = 0; at < m.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], m.size() - at);
        kiv__SHA256_Update(&ctx, m.data() + at, n);
        at += n;
    }
    std::uint8_t d[kSha256DigestLength];
    kiv__SHA256_Final(d, &ctx);
    return hex(d, sizeof(d));
}

std::string digest(const Bytes &m) {
    return digest_in_pieces(m, {m.size() == 0 ? 1 : m.size()});
}

struct Vector {
    const char *name;
    Bytes message;
    const char *digest;
};

// FIPS 180-4's examples (the one-block, two-block and long messages) and
// the 896-bit message of the published SHA test vectors.
std::vector<Vector> published() {
    return {
        {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         bytes_of("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
                  "nopqrsmn"
                  "opqrstnopqrstu"),
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"million a", Bytes(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

// Each test runs once with the code this processor would choose and once
// with the portable code forced, so both are checked wherever the SHA
// extensions exist.
enum class Code { kExtensions, kPortable };

class Sha256 : public ::testing::TestWithParam<Code> {
protected:
    void SetUp() override {
        if (GetParam() == Code::kExtensions && !kiv::sha256_cpu_has_extensions()) {
            GTEST_SKIP() << "this processor has no SHA extensions; the portable code is the only one";
        }
        kiv::sha256_force_portable(GetParam() == Code::kPortable);
        ASSERT_EQ(kiv::sha256_using_extensions(), GetParam() == Code::kExtensions);
    }
    void TearDown() override { kiv::sha256_force_portable(false); }
};

TEST_P(Sha256, PublishedVectors) {
    for (const Vector &v : published()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(digest(v.message), v.digest);
        char text[kSha256DigestStringLength];
        EXPECT_EQ(kiv__SHA256_Data(v.message.data(), v.message.size(), text), text);
        EXPECT_STREQ(text, v.digest);
    }
}

// Every length from 0 to 200 crosses the block boundaries and both padding
// cases (the count fits behind the data, or needs a block of its own: 55
// and 56 bytes, 119 and 120, ...), fed whole, in pieces of 1, 63 and 65
// bytes and in random splits.
TEST_P(Sha256, EveryLengthWholeAndSplit) {
    std::mt19937 rng(17);
    for (std::size_t n = 0; n <= 200; ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        const Bytes m = length_message(n);
        const std::string want = sha256_test::kLengthDigests[n];
        EXPECT_EQ(digest(m), want);
        for (std::size_t piece : {1u, 63u, 65u}) {
            EXPECT_EQ(digest_in_pieces(m, {piece}), want) << "pieces of " << piece;
        }
        for (int round = 0; round < 4; ++round) {
            std::vector<std::size_t> pieces;
            for (int i = 0; i < 8; ++i) {
                pieces.push_back(std::uniform_int_distribution<std::size_t>(0, 130)(rng));
            }
            pieces.push_back(1);  // no endless loop when all the others are 0
            EXPECT_EQ(digest_in_pieces(m, pieces), want);
        }
    }
}

TEST_P(Sha256, TransformIsTheCompressionFunction) {
    // "abc" padded by hand into its one block: the state after one
    // transform is the digest.
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    SHA256_CTX ctx;
    kiv__SHA256_Init(&ctx);
    kiv__SHA256_Transform(&ctx, block);
    std::uint8_t d[32];
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) {
            d[4 * i + b] = static_cast<std::uint8_t>(ctx.state[i] >> (24 - 8 * b));
        }
    }
    EXPECT_EQ(hex(d, sizeof(d)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

INSTANTIATE_TEST_SUITE_P(Codes, Sha256, ::testing::Values(Code::kExtensions, Code::kPortable),
                         [](const ::testing::TestParamInfo<Code> &p) {
                             return p.param == Code::kExtensions ? "Extensions" : "Portable";
                         });

bool all_zero(const void *p, std::size_t n) {
    const auto *b = static_cast<const std::uint8_t *>(p);
    return std::all_of(b, b + n, [](std::uint8_t c) { return c == 0; });
}

TEST(Sha256Context, FinalClearsTheContextWithOrWithoutADigest) {
    for (bool with_digest : {true, false}) {
        SCOPED_TRACE(with_digest ? "with a digest" : "without");
        SHA256_CTX ctx;
        kiv__SHA256_Init(&ctx);
        kiv__SHA256_Update(&ctx, reinterpret_cast<const std::uint8_t *>("abcdefgh"), 8);
        std::uint8_t d[32] = {};
        kiv__SHA256_Final(with_digest ? d : nullptr, &ctx);
        EXPECT_TRUE(all_zero(&ctx, sizeof(ctx)));
        EXPECT_EQ(all_zero(d, sizeof(d)), !with_digest);
    }
}

TEST(Sha256Context, EndWritesLowerCaseHexOrOnlyClears) {
    SHA256_CTX ctx;
    kiv__SHA256_Init(&ctx);
    kiv__SHA256_Update(&ctx, reinterpret_cast<const std::uint8_t *>("abc"), 3);
    char text[kSha256DigestStringLength + 1];
    std::memset(text, '#', sizeof(text));
    EXPECT_EQ(kiv__SHA256_End(&ctx, text), text);
    EXPECT_STREQ(text, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(text[kSha256DigestStringLength], '#');
    EXPECT_TRUE(all_zero(&ctx, sizeof(ctx)));

    kiv__SHA256_Init(&ctx);
    kiv__SHA256_Update(&ctx, reinterpret_cast<const std::uint8_t *>("abc"), 3);
    EXPECT_EQ(kiv__SHA256_End(&ctx, nullptr), nullptr);
    EXPECT_TRUE(all_zero(&ctx, sizeof(ctx)));
}

TEST(Sha256Context, InitIgnoresNullAndZeroCountsChangeNothing) {
    kiv__SHA256_Init(nullptr);
    SHA256_CTX a, b;
    kiv__SHA256_Init(&a);
    kiv__SHA256_Init(&b);
    kiv__SHA256_Update(&a, nullptr, 0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
}

using HashObject = kiv_test::PoolTest;

TEST_F(HashObject, HasSizeThirtyTwoAndWritesExactlyThat) {
    kiv_crypto_hash_t *h = kiv_crypto_sha256_new(pool);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size, 32u);
    ASSERT_NE(h->data, nullptr);
    for (const Vector &v : published()) {
        SCOPED_TRACE(v.name);
        std::uint8_t out[40];
        std::memset(out, 0xA5, sizeof(out));
        h->init(h);
        h->add(h, v.message.data(), static_cast<kiv_size_t>(v.message.size()));
        h->finish(h, out);
        EXPECT_EQ(hex(out, 32), v.digest);
        EXPECT_TRUE(std::all_of(out + 32, out + 40, [](std::uint8_t c) { return c == 0xA5; }));
        EXPECT_TRUE(all_zero(h->data, sizeof(SHA256_CTX))) << "finish leaves the context cleared";
    }
}

TEST_F(HashObject, TwoObjectsKeepTheirOwnContexts) {
    kiv_crypto_hash_t *a = kiv_crypto_sha256_new(pool);
    kiv_crypto_hash_t *b = kiv_crypto_sha256_new(pool);
    a->init(a);
    b->init(b);
    a->add(a, "ab", 2);
    b->add(b, "448", 3);
    a->add(a, "c", 1);
    std::uint8_t out[32];
    a->finish(a, out);
    EXPECT_EQ(hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// More than 2^32 bits: the bit count carries into its high word. The digest
// was made with the host's OpenSSL.
TEST_F(HashObject, CountCarriesPastThirtyTwoBits) {
    kiv_crypto_hash_t *h = kiv_crypto_sha256_new(pool);
    const std::vector<std::uint8_t> chunk(1 << 20, 'a');
    h->init(h);
    for (int i = 0; i < 512; ++i) {
        h->add(h, chunk.data(), static_cast<kiv_size_t>(chunk.size()));
    }
    h->add(h, chunk.data(), 100);
    std::uint8_t out[32];
    h->finish(h, out);
    EXPECT_EQ(hex(out, 32), "3db96503110e801369c5785e765225241ba07d6a723ccb6a8e21a14681a84c84");
}

}  // namespace
