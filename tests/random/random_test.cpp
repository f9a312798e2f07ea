// The entropy-pool generator against a model of its algorithm written out
// here on its own terms (vectors, no shared code): readiness levels, the
// reseed schedule, compression of full pools, output blocks, the barrier
// and the mixing after a fork, with SHA-256 and with hashes of other sizes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv_test.h"
#include "random/sha256.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sha256(const Bytes &m) {
    SHA256_CTX ctx;
    kiv__SHA256_Init(&ctx);
    kiv__SHA256_Update(&ctx, m.data(), m.size());
    Bytes d(32);
    kiv__SHA256_Final(d.data(), &ctx);
    return d;
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Hashes of other digest sizes, so that the generator is also seen with
// B != K and an entropy hash that is not 32 bytes: SHA-256 cut to 20 bytes,
// and 48 bytes from two SHA-256 of the message behind different prefixes.
enum class Kind { kSha256, kShort20, kLong48 };

std::size_t size_of(Kind k) {
    return k == Kind::kSha256 ? 32 : k == Kind::kShort20 ? 20 : 48;
}

Bytes digest_of(Kind k, const Bytes &m) {
    switch (k) {
        case Kind::kSha256: return sha256(m);
        case Kind::kShort20: {
            Bytes d = sha256(m);
            d.resize(20);
            return d;
        }
        case Kind::kLong48: {
            Bytes d = cat(sha256(cat({0}, m)), sha256(cat({1}, m)));
            d.resize(48);
            return d;
        }
    }
    return {};
}

// A caller's hash object: collects its input and digests it at finish.
struct TestHash {
    kiv_crypto_hash_t hash;
    Kind kind;
    Bytes input;
};

void test_init(kiv_crypto_hash_t *h) {
    static_cast<TestHash *>(h->data)->input.clear();
}
void test_add(kiv_crypto_hash_t *h, const void *data, kiv_size_t n) {
    auto *t = static_cast<TestHash *>(h->data);
    const auto *p = static_cast<const std::uint8_t *>(data);
    t->input.insert(t->input.end(), p, p + n);
}
void test_finish(kiv_crypto_hash_t *h, unsigned char *out) {
    auto *t = static_cast<TestHash *>(h->data);
    const Bytes d = digest_of(t->kind, t->input);
    std::memcpy(out, d.data(), d.size());
}

// The algorithm as described, step by step.
class Model {
public:
    Model(Kind entropy, Kind key, Kind output)
        : entropy_(entropy),
          key_(key),
          output_(output),
          h_(size_of(entropy)),
          b_(size_of(output)),
          k_(size_of(key)),
          pools_(32),
          state_(b_ + k_),
          waiting_(b_ + k_),
          block_(b_) {
        // 1024 rounded to a multiple of twice the entropy hash's size.
        rehash_ = ((1024 + 2 * h_ - 1) / h_ / 2) * h_ * 2;
    }

    void add(const Bytes &entropy) {
        for (std::uint8_t byte : entropy) {
            Bytes &p = pools_[next_];
            next_ = (next_ + 1) % 32;
            p.push_back(byte);
            if (p.size() == rehash_) {
                // Each pair of h-byte pieces becomes the digest of the pair.
                Bytes half;
                for (std::size_t i = 0; i < p.size() / (2 * h_); ++i) {
                    const Bytes pair(p.begin() + static_cast<long>(2 * h_ * i),
                                     p.begin() + static_cast<long>(2 * h_ * (i + 1)));
                    half = cat(half, digest_of(entropy_, pair));
                }
                p = half;
            }
        }
        if (pools_[0].size() >= 32) {
            reseed();
        }
    }

    Bytes output(std::size_t n) {
        Bytes out;
        while (out.size() < n) {
            if (left_ == 0) {
                const Bytes d = digest_of(output_, state_);
                std::copy(d.begin(), d.end(), state_.begin());
                block_ = digest_of(output_, Bytes(state_.begin(), state_.begin() + static_cast<long>(b_)));
                left_ = b_;
            }
            out.push_back(block_[b_ - left_]);
            --left_;
        }
        return out;
    }

    void barrier() {
        secure_ = false;
        secure_base_ = generation_;
    }

    void fork(std::int32_t pid) {
        Bytes id(4);
        std::memcpy(id.data(), &pid, 4);
        Bytes &cur = current();
        const Bytes d = digest_of(key_, cat(cur, id));
        std::copy(d.begin(), d.end(), cur.begin());
        if (&cur == &waiting_) {
            const Bytes e = digest_of(key_, cat(state_, id));
            std::copy(e.begin(), e.end(), state_.begin());
        }
        generation_ = generation_ == 0 ? 0 : generation_ - 1;
        left_ = 0;
    }

    std::uint32_t generation_ = 0;
    bool insecure_ = false, secure_ = false;

    Kind entropy_, key_, output_;
    std::size_t h_, b_, k_, rehash_;
    std::vector<Bytes> pools_;
    std::size_t next_ = 0;
    Bytes state_, waiting_, block_;
    std::size_t left_ = 0;
    std::uint32_t secure_base_ = 0;

private:
    Bytes &current() { return insecure_ && !secure_ ? waiting_ : state_; }

    void reseed() {
        Bytes &cur = current();
        Bytes in = cur;
        // Pool n takes part when the generation ends in n ones (bits 0 to
        // n - 1 set), up to the last pool.
        for (std::size_t n = 0; n < 32; ++n) {
            const std::uint32_t ones = n == 0 ? 0 : (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1);
            if ((generation_ & ones) != ones) {
                break;
            }
            in = cat(in, pools_[n]);
            pools_[n].clear();
        }
        const Bytes key = digest_of(key_, in);
        std::copy(key.begin(), key.end(), cur.begin() + static_cast<long>(b_));
        ++generation_;
        if (!insecure_ && generation_ > 32) {
            insecure_ = true;
            if (!secure_) {
                waiting_ = state_;
                secure_base_ = generation_;
            }
        }
        if (!secure_ && generation_ > secure_base_ + 320) {
            secure_ = true;
            state_ = waiting_;
        }
    }
};

Bytes random_bytes(std::mt19937 &rng, std::size_t n) {
    Bytes b(n);
    for (auto &c : b) {
        c = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// A pool per test; generators made in it leave the process-wide list with
// it, so that a fork in one test never reaches another test's generators.
class Generator : public kiv_test::PoolTest {
protected:
    kiv_random_t *make(Kind entropy, Kind key, Kind output) {
        auto *g = static_cast<kiv_random_t *>(kiv_palloc(pool, sizeof(kiv_random_t)));
        kiv_random_init(g, pool, make_hash(entropy), make_hash(key), make_hash(output));
        return g;
    }

    kiv_crypto_hash_t *make_hash(Kind k) {
        if (k == Kind::kSha256) {
            return kiv_crypto_sha256_new(pool);
        }
        hashes_.push_back(std::make_unique<TestHash>());
        TestHash *t = hashes_.back().get();
        t->kind = k;
        t->hash = {test_init, test_add, test_finish, static_cast<kiv_size_t>(size_of(k)), t};
        return &t->hash;
    }

    static void feed(kiv_random_t *g, Model *m, const Bytes &e) {
        kiv_random_add_entropy(g, e.data(), static_cast<kiv_size_t>(e.size()));
        if (m != nullptr) {
            m->add(e);
        }
    }

    // Everything the model knows must be in the record too.
    static void expect_same(kiv_random_t *g, const Model &m) {
        ASSERT_EQ(g->generation, m.generation_);
        EXPECT_EQ(g->next_pool_index, m.next_);
        EXPECT_EQ(g->output_left, m.left_);
        EXPECT_EQ(g->secure_base, m.secure_base_);
        EXPECT_EQ(bool(g->insecure_started), m.insecure_);
        EXPECT_EQ(bool(g->secure_started), m.secure_);
        const std::size_t size = m.b_ + m.k_;
        EXPECT_EQ(Bytes(g->state, g->state + size), m.state_);
        EXPECT_EQ(Bytes(g->waiting_state, g->waiting_state + size), m.waiting_);
        for (std::size_t n = 0; n < 32; ++n) {
            const kiv_random_pool_t &p = g->entropy_pools[n];
            ASSERT_EQ(p.used, m.pools_[n].size()) << "pool " << n;
            EXPECT_LE(p.used, p.capacity);
            EXPECT_EQ(Bytes(p.data, p.data + p.used), m.pools_[n]) << "pool " << n;
        }
    }

    std::vector<std::unique_ptr<TestHash>> hashes_;
};

kiv_proc_t *as_proc(kiv_int32_t *pid) {
    // A record whose first member is the process id, as the process
    // family's record is.
    return reinterpret_cast<kiv_proc_t *>(pid);
}

TEST_F(Generator, InitLaysOutTheRecord) {
    kiv_random_t *g = kiv_random_standard_new(pool);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->pool, pool);
    EXPECT_EQ(g->pool_count, 32u);
    EXPECT_EQ(g->rehash_size, 1024u);
    EXPECT_EQ(g->reseed_size, 32u);
    EXPECT_EQ(g->insecure_threshold, 32u);
    EXPECT_EQ(g->secure_threshold, 320u);
    EXPECT_EQ(g->generation, 0u);
    EXPECT_EQ(g->entropy_hash->size, 32u);
    for (std::size_t n = 0; n < 32; ++n) {
        EXPECT_EQ(g->entropy_pools[n].used, 0u);
    }
    EXPECT_TRUE(std::all_of(g->state, g->state + 64, [](unsigned char c) { return c == 0; }));

    kiv_random_t *odd = make(Kind::kShort20, Kind::kLong48, Kind::kShort20);
    EXPECT_EQ(odd->rehash_size, 1040u) << "1024 rounded up to a multiple of 40";
}

TEST_F(Generator, FreshGeneratorRefusesBothLevelsAndWritesNothing) {
    kiv_random_t *g = kiv_random_standard_new(pool);
    EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_insecure_ready(g));
    EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_secure_ready(g));
    unsigned char buf[16];
    std::memset(buf, 0x5A, sizeof(buf));
    EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_insecure_bytes(g, buf, sizeof(buf)));
    EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_secure_bytes(g, buf, sizeof(buf)));
    EXPECT_TRUE(std::all_of(buf, buf + sizeof(buf), [](unsigned char c) { return c == 0x5A; }));
    EXPECT_EQ(g->output_left, 0u);
}

// One reseed per call of 1024 bytes; insecure output after the 33rd,
// secure output 321 reseeds later (320 are not enough).
TEST_F(Generator, LevelsArriveAtTheirReseedCounts) {
    kiv_random_t *g = kiv_random_standard_new(pool);
    const Bytes kib(1024, 0x42);
    kiv_random_add_entropy(g, kib.data(), 992);
    EXPECT_EQ(g->generation, 0u) << "pool 0 holds only 31 bytes";
    kiv_random_add_entropy(g, kib.data(), 32);
    EXPECT_EQ(g->generation, 1u);
    for (int call = 2; call <= 33; ++call) {
        EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_insecure_ready(g)) << "call " << call;
        kiv_random_add_entropy(g, kib.data(), 1024);
        EXPECT_EQ(g->generation, static_cast<kiv_uint32_t>(call));
    }
    EXPECT_KIV_OK(kiv_random_insecure_ready(g));
    EXPECT_EQ(g->secure_base, 33u);
    unsigned char buf[8];
    EXPECT_KIV_OK(kiv_random_insecure_bytes(g, buf, sizeof(buf)));
    for (int call = 1; call <= 320; ++call) {
        kiv_random_add_entropy(g, kib.data(), 1024);
    }
    EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_secure_ready(g)) << "320 further reseeds";
    EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_secure_bytes(g, buf, sizeof(buf)));
    kiv_random_add_entropy(g, kib.data(), 1024);
    EXPECT_KIV_OK(kiv_random_secure_ready(g)) << "the 321st";
    EXPECT_EQ(g->generation, 354u);
    EXPECT_KIV_OK(kiv_random_secure_bytes(g, buf, sizeof(buf)));
}

// Pool n (n > 0) joins reseed number r (counting from 0) exactly when r mod
// 2^n is 2^n - 1.
TEST_F(Generator, PoolsJoinReseedsAtHalvingRates) {
    kiv_random_t *g = kiv_random_standard_new(pool);
    const Bytes kib(1024, 7);
    for (kiv_uint32_t r = 0; r < 300; ++r) {
        std::vector<kiv_uint32_t> before(32);
        for (int n = 0; n < 32; ++n) {
            before[n] = g->entropy_pools[n].used + 32;
        }
        kiv_random_add_entropy(g, kib.data(), 1024);
        for (kiv_uint32_t n = 1; n < 32; ++n) {
            const bool joins = r % (1u << n) == (1u << n) - 1;
            const kiv_uint32_t want = joins ? 0 : (before[n] == 1024 ? 512 : before[n]);
            ASSERT_EQ(g->entropy_pools[n].used, want) << "reseed " << r << ", pool " << n;
        }
        ASSERT_EQ(g->entropy_pools[0].used, 0u);
    }
}

TEST_F(Generator, AFullPoolIsHalvedBeforeTheNextByte) {
    kiv_random_t *g = make(Kind::kSha256, Kind::kSha256, Kind::kSha256);
    Model m(Kind::kSha256, Kind::kSha256, Kind::kSha256);
    std::mt19937 rng(3);
    // Pool 31 never joins these reseeds: it grows by 32 bytes a call.
    for (int call = 1; call <= 32; ++call) {
        feed(g, &m, random_bytes(rng, 1024));
        ASSERT_EQ(g->entropy_pools[31].used, call < 32 ? 32u * call : 512u) << "call " << call;
    }
    expect_same(g, m);
}

// The whole life of a generator, step by step against the model: feeds of
// odd sizes (single bytes, pools filling up and being halved), output in
// odd pieces, the barrier and forks in every phase.
struct Scenario {
    const char *name;
    Kind entropy, key, output;
};

class Lifecycle : public Generator, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Lifecycle, FollowsTheModel) {
    const Scenario &s = GetParam();
    kiv_random_t *g = make(s.entropy, s.key, s.output);
    Model m(s.entropy, s.key, s.output);
    std::mt19937 rng(11);
    kiv_int32_t pid = 4242;

    auto out_both = [&](std::size_t n) {
        Bytes got(n);
        const kiv_status_t rv = m.secure_
                                    ? kiv_random_secure_bytes(g, got.data(), static_cast<kiv_size_t>(n))
                                    : kiv_random_insecure_bytes(g, got.data(), static_cast<kiv_size_t>(n));
        ASSERT_KIV_OK(rv);
        ASSERT_EQ(got, m.output(n));
    };

    // Before any level, a fork from generation 0 must not wrap the count.
    kiv_random_after_fork(as_proc(&pid));
    m.fork(pid);
    expect_same(g, m);
    ASSERT_EQ(g->generation, 0u);

    for (int step = 0; step < 1000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const unsigned pick = rng() % 16;
        if (pick == 0) {
            feed(g, &m, random_bytes(rng, 1));
        } else if (pick == 1) {
            feed(g, &m, random_bytes(rng, 3000 + rng() % 3000));
        } else {
            feed(g, &m, random_bytes(rng, 1024 + rng() % 200));
        }
        if (m.insecure_) {
            out_both(1 + rng() % 70);
        }
        if (step == 120 || step == 560) {
            kiv_random_barrier(g);
            m.barrier();
        }
        if (step % 37 == 5) {
            ++pid;
            kiv_random_after_fork(as_proc(&pid));
            m.fork(pid);
        }
        expect_same(g, m);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_TRUE(m.secure_) << "the scenario reaches the secure level again after its barriers";
}

INSTANTIATE_TEST_SUITE_P(
    Hashes, Lifecycle,
    ::testing::Values(Scenario{"Sha256", Kind::kSha256, Kind::kSha256, Kind::kSha256},
                      Scenario{"OtherSizes", Kind::kShort20, Kind::kLong48, Kind::kShort20},
                      Scenario{"WideOutput", Kind::kLong48, Kind::kShort20, Kind::kLong48}),
    [](const ::testing::TestParamInfo<Scenario> &p) { return p.param.name; });

TEST_F(Generator, SameEntropySameOutputInAnyPieces) {
    kiv_random_t *a = kiv_random_standard_new(pool);
    kiv_random_t *b = kiv_random_standard_new(pool);
    std::mt19937 rng(5);
    for (int i = 0; i < 40; ++i) {
        const Bytes e = random_bytes(rng, 1024);
        feed(a, nullptr, e);
        feed(b, nullptr, e);
    }
    unsigned char whole[32], first[10], rest[22];
    ASSERT_KIV_OK(kiv_random_insecure_bytes(a, whole, 32));
    ASSERT_KIV_OK(kiv_random_insecure_bytes(b, first, 10));
    ASSERT_KIV_OK(kiv_random_insecure_bytes(b, rest, 22));
    EXPECT_EQ(std::memcmp(whole, first, 10), 0);
    EXPECT_EQ(std::memcmp(whole + 10, rest, 22), 0);
    // Whole blocks and more: both generators still agree.
    unsigned char big_a[1000], big_b[1000];
    ASSERT_KIV_OK(kiv_random_insecure_bytes(a, big_a, sizeof(big_a)));
    ASSERT_KIV_OK(kiv_random_insecure_bytes(b, big_b, sizeof(big_b)));
    EXPECT_EQ(std::memcmp(big_a, big_b, sizeof(big_a)), 0);
}

TEST_F(Generator, BarrierWithdrawsOnlyTheSecureLevel) {
    kiv_random_t *g = kiv_random_standard_new(pool);
    const Bytes kib(1024, 1);
    for (int i = 0; i < 354; ++i) {
        kiv_random_add_entropy(g, kib.data(), 1024);
    }
    ASSERT_KIV_OK(kiv_random_secure_ready(g));
    kiv_random_barrier(g);
    unsigned char buf[4];
    EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_secure_bytes(g, buf, sizeof(buf)));
    EXPECT_KIV_OK(kiv_random_insecure_bytes(g, buf, sizeof(buf)));
    for (int i = 0; i < 320; ++i) {
        kiv_random_add_entropy(g, kib.data(), 1024);
    }
    EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_secure_ready(g));
    kiv_random_add_entropy(g, kib.data(), 1024);
    EXPECT_KIV_OK(kiv_random_secure_ready(g));
}

// A generation with all its low bits set would have every pool join, and
// the walk must end at the last one. The generator's pools are moved into
// an array with a sentinel pool behind the 32, which the reseed must
// neither hash nor empty.
TEST_F(Generator, AReseedTakesAtMostEveryPool) {
    kiv_random_t *g = make(Kind::kSha256, Kind::kSha256, Kind::kSha256);
    Model m(Kind::kSha256, Kind::kSha256, Kind::kSha256);
    std::mt19937 rng(9);
    feed(g, &m, random_bytes(rng, 990));
    ASSERT_EQ(g->generation, 0u);
    unsigned char sentinel_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<kiv_random_pool_t> pools(g->entropy_pools, g->entropy_pools + 32);
    pools.push_back({sentinel_data, 8, 8});
    g->entropy_pools = pools.data();

    g->generation = 0xFFFFFFFFu;
    m.generation_ = 0xFFFFFFFFu;
    feed(g, &m, random_bytes(rng, 34));
    for (int n = 0; n < 32; ++n) {
        EXPECT_EQ(g->entropy_pools[n].used, 0u) << "pool " << n;
    }
    EXPECT_EQ(pools[32].used, 8u) << "the reseed walked past the last pool";
    EXPECT_EQ(g->generation, 0u);
    expect_same(g, m);
}

// A fork of a fresh generator leaves its count at 0 instead of wrapping it
// to 0xFFFFFFFF, so the next reseed takes pool 0 alone.
TEST_F(Generator, ForkOfAFreshGeneratorKeepsTheCountAtZero) {
    kiv_random_t *g = kiv_random_standard_new(pool);
    kiv_int32_t pid = 77;
    kiv_random_after_fork(as_proc(&pid));
    EXPECT_EQ(g->generation, 0u);
    const Bytes kib(1024, 3);
    kiv_random_add_entropy(g, kib.data(), 1024);
    EXPECT_EQ(g->generation, 1u);
    EXPECT_EQ(g->entropy_pools[0].used, 0u);
    for (int n = 1; n < 32; ++n) {
        EXPECT_EQ(g->entropy_pools[n].used, 32u) << "pool " << n;
    }
}

TEST_F(Generator, ForkReachesEveryLiveGeneratorAndDropsBufferedOutput) {
    kiv_random_t *a = kiv_random_standard_new(pool);
    kiv_random_t *b = kiv_random_standard_new(pool);
    kiv_pool_t *sub = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
    kiv_random_t *gone = kiv_random_standard_new(sub);
    const Bytes kib(1024, 9);
    for (int i = 0; i < 34; ++i) {
        kiv_random_add_entropy(a, kib.data(), 1024);
        kiv_random_add_entropy(b, kib.data(), 1024);
        kiv_random_add_entropy(gone, kib.data(), 1024);
    }
    // A generator whose pool is gone has left the list: the fork must not
    // touch its memory (the address sanitizer watches in the native build).
    kiv_pool_destroy(sub);

    unsigned char before[8];
    ASSERT_KIV_OK(kiv_random_insecure_bytes(a, before, sizeof(before)));
    ASSERT_EQ(a->output_left, 24u);
    const Bytes state_a(a->state, a->state + 64);
    const Bytes waiting_b(b->waiting_state, b->waiting_state + 64);
    kiv_int32_t pid = 31337;
    kiv_random_after_fork(as_proc(&pid));
    EXPECT_EQ(a->output_left, 0u);
    EXPECT_EQ(a->generation, 33u);
    EXPECT_EQ(b->generation, 33u);
    EXPECT_NE(Bytes(a->state, a->state + 64), state_a);
    EXPECT_NE(Bytes(b->waiting_state, b->waiting_state + 64), waiting_b);
}

}  // namespace

namespace {

// A caller's hash that claims a digest of 0 bytes: it cannot compress a
// pool (the rehash size would divide by 0), an output hash of that size
// would never fill a request, and a key of that size carries no entropy
// into the state. A generator given one takes no entropy and never
// reaches a level.
void zero_init(kiv_crypto_hash_t *) {}
void zero_add(kiv_crypto_hash_t *, const void *, kiv_size_t) {}
void zero_finish(kiv_crypto_hash_t *, unsigned char *) {}

TEST_F(Generator, AHashOfSizeZeroLeavesTheGeneratorWithoutLevels) {
    kiv_crypto_hash_t zero = {zero_init, zero_add, zero_finish, 0, nullptr};
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        kiv_crypto_hash_t *h[3] = {kiv_crypto_sha256_new(pool), kiv_crypto_sha256_new(pool),
                                   kiv_crypto_sha256_new(pool)};
        h[which] = &zero;
        auto *g = static_cast<kiv_random_t *>(kiv_palloc(pool, sizeof(kiv_random_t)));
        kiv_random_init(g, pool, h[0], h[1], h[2]);
        EXPECT_EQ(g->pool_count, 0u);
        const Bytes kib(1024, 0x11);
        for (int i = 0; i < 400; ++i) {
            kiv_random_add_entropy(g, kib.data(), 1024);
        }
        EXPECT_EQ(g->generation, 0u);
        EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_insecure_ready(g));
        EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_secure_ready(g));
        unsigned char buf[4] = {9, 9, 9, 9};
        EXPECT_KIV_STATUS(KIV_ENOTENOUGHENTROPY, kiv_random_insecure_bytes(g, buf, sizeof(buf)));
        EXPECT_EQ(buf[0], 9);
        kiv_int32_t pid = 5;
        kiv_random_after_fork(as_proc(&pid));  // must not hash with it either
    }
}

}  // namespace
