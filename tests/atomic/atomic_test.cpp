// Atomic operations: the result of each operation and the word it leaves,
// the wrap-around cases at 0 and 2^32 - 1, and exact counts under contention.
#include <atomic>
#include <thread>
#include <vector>

#include "kiv_test.h"

namespace {

// The largest 32-bit value, which also acts as -1 modulo 2^32: added to 10 it leaves 9, and
// subtracted from 7 it leaves 8.
constexpr kiv_uint32_t kMax = 4294967295u;

enum class Op { add, sub, inc, dec, cas, xchg, set };

// One row of the table: the word starts at start, and op runs on it with arg and cmp. For cas, arg
// is the value to store and cmp the value expected in the word. A field that the operation does
// not use is 0.
struct Case {
    const char *name;
    Op op;
    kiv_uint32_t start;
    kiv_uint32_t arg;
    kiv_uint32_t cmp;
    kiv_uint32_t want_result;  // ignored for the operations without a result
    kiv_uint32_t want_word;
};

// Gives the seven operations one signature, so that a single loop can run the whole table. The 0
// returned for sub and set is a filler and must not be compared.
kiv_uint32_t apply(Op op, volatile kiv_uint32_t *w, kiv_uint32_t arg, kiv_uint32_t cmp) {
    switch (op) {
        case Op::add: return kiv_atomic_add32(w, arg);
        case Op::sub: kiv_atomic_sub32(w, arg); return 0;
        case Op::inc: return kiv_atomic_inc32(w);
        case Op::dec: return kiv_atomic_dec32(w);
        case Op::cas: return kiv_atomic_cas32(w, arg, cmp);
        case Op::xchg: return kiv_atomic_xchg32(w, arg);
        case Op::set: kiv_atomic_set32(w, arg); return 0;
    }
    return 0;
}

TEST(Atomic, ResultsAndWrapAround) {
    // inc, add, cas and xchg are expected to return the value before, dec the value after. Adding
    // 3 to 4294967294 gives 2^32 + 1, so the word is left at 1 while the result is still
    // 4294967294.
    const Case cases[] = {
        {"inc on 0 returns 0, leaves 1", Op::inc, 0, 0, 0, 0, 1},
        {"inc on max wraps to 0", Op::inc, kMax, 0, 0, kMax, 0},
        {"dec on 1 returns 0, leaves 0", Op::dec, 1, 0, 0, 0, 0},
        {"dec on 0 wraps", Op::dec, 0, 0, 0, kMax, kMax},
        {"dec on 5 returns the value after", Op::dec, 5, 0, 0, 4, 4},
        {"add returns the value before", Op::add, 40, 2, 0, 40, 42},
        {"add of max acts as a decrement", Op::add, 10, kMax, 0, 10, 9},
        {"add of max on 0 wraps", Op::add, 0, kMax, 0, 0, kMax},
        {"add past the top wraps", Op::add, kMax - 1, 3, 0, kMax - 1, 1},
        {"sub", Op::sub, 10, 3, 0, 0, 7},
        {"sub below 0 wraps", Op::sub, 1, 2, 0, 0, kMax},
        {"sub of 0x80000000", Op::sub, 0, 0x80000000u, 0, 0, 0x80000000u},
        {"sub of max acts as an increment", Op::sub, 7, kMax, 0, 0, 8},
        {"cas that matches stores", Op::cas, 5, 9, 5, 5, 9},
        {"cas that does not match leaves the word", Op::cas, 5, 9, 6, 5, 5},
        {"cas with values above 2^31", Op::cas, kMax, 0x80000000u, kMax, kMax, 0x80000000u},
        {"xchg returns the value before", Op::xchg, 3, kMax, 0, 3, kMax},
        {"set", Op::set, 3, 0x80000001u, 0, 0, 0x80000001u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        volatile kiv_uint32_t word = c.start;
        const kiv_uint32_t result = apply(c.op, &word, c.arg, c.cmp);
        if (c.op != Op::sub && c.op != Op::set) {
            EXPECT_EQ(result, c.want_result);
        }
        EXPECT_EQ(kiv_atomic_read32(&word), c.want_word);
    }
}

TEST(Atomic, InitNeedsNothing) {
    EXPECT_KIV_OK(kiv_atomic_init(nullptr));
}

TEST(Atomic, PointerForms) {
    int a = 0, b = 0;
    volatile void *p = &a;
    // A failed and a successful exchange both return &a here, so only the check of p after each
    // call tells them apart.
    EXPECT_EQ(kiv_atomic_casptr(&p, &b, &b), &a) << "no match";
    EXPECT_EQ(p, &a);
    EXPECT_EQ(kiv_atomic_casptr(&p, &b, &a), &a);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(kiv_atomic_xchgptr(&p, nullptr), &b);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(kiv_atomic_casptr(&p, &a, nullptr), nullptr);
    EXPECT_EQ(p, &a);
}

// Eight threads racing on one word lose no update: the increments, the
// compare-and-swap loops and the add/sub pairs all come out exact.
TEST(Atomic, ExactUnderContention) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 100000;
    volatile kiv_uint32_t counter = 0;
    volatile kiv_uint32_t cas_counter = 0;
    volatile kiv_uint32_t balance = 17;
    // Each value before an increment is handed to exactly one caller.
    std::vector<std::atomic<unsigned char>> seen(kThreads * kRounds);
    // Holds the threads back until the last one has been created, so that the rounds overlap
    // instead of running one thread after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kRounds; ++i) {
                const kiv_uint32_t before = kiv_atomic_inc32(&counter);
                // A value out of range must not index the vector. It is left uncounted, and the
                // final count finds the slot that stayed empty.
                if (before < seen.size()) {
                    ++seen[before];
                }
                kiv_uint32_t old = kiv_atomic_read32(&cas_counter);
                // The call returns the value it found, so a result equal to old means that old + 1
                // was stored. Otherwise another thread came first, and the value is read again.
                while (kiv_atomic_cas32(&cas_counter, old + 1, old) != old) {
                    old = kiv_atomic_read32(&cas_counter);
                }
                // Each pair adds up to nothing, so a lost half would leave the balance a multiple
                // of 1000 away from 17.
                kiv_atomic_add32(&balance, 1000);
                kiv_atomic_sub32(&balance, 1000);
            }
        });
    }
    go = true;
    for (auto &t : threads) {
        // The threads use this function's locals by reference, so they must all have ended before
        // the totals are read.
        t.join();
    }
    EXPECT_EQ(kiv_atomic_read32(&counter), kiv_uint32_t{kThreads * kRounds});
    EXPECT_EQ(kiv_atomic_read32(&cas_counter), kiv_uint32_t{kThreads * kRounds});
    EXPECT_EQ(kiv_atomic_read32(&balance), 17u);
    int wrong = 0;
    for (auto &s : seen) {
        // Counts the slots at 0 (a value never returned) as well as those at 2 or more (a value
        // returned twice).
        wrong += s.load() != 1;
    }
    EXPECT_EQ(wrong, 0) << "values before an increment that were not handed out exactly once";
}

}  // namespace
