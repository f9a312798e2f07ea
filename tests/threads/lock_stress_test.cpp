// Stress under contention, bounded in count and stopping by itself: eight
// threads each make up to 100 000 read-modify-write steps under every lock
// kind, while readers of the read-write lock check that they never see a
// writer's half-done update.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kiv_test.h"

namespace {

using kiv_test::PoolTest;
using LockStress = PoolTest;

constexpr int kThreads = 8;
constexpr int kRounds = 100000;

// Locks built on kernel objects (the event of an unnested mutex, the mutex of
// a read-write lock) cost a round trip to the wineserver for every lock and
// unlock, about 11 us: 8 x 100 000 steps take 20 to 40 s under Wine. They run
// a thirty-second of the steps unless KIV_STRESS=full asks for the whole count.
int kernel_object_rounds() {
    const char *full = std::getenv("KIV_STRESS");
    return full != nullptr && std::strcmp(full, "full") == 0 ? kRounds : kRounds / 32;
}

// Two counters a writer moves together, with a deliberate gap between the
// two stores: a reader or a second writer inside that gap sees a != b.
struct Pair {
    volatile long a = 0;
    volatile long b = 0;
    void step() {
        const long next = a + 1;
        a = next;
        b = b + 1;
    }
    bool consistent() const { return a == b; }
};

// Runs body(i) on kThreads threads that all start together.
template <typename Body>
void run_together(int count, Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            body(i);
        });
    }
    go = true;
    for (auto &t : threads) {
        t.join();
    }
}

TEST_F(LockStress, ThreadMutexEachFlavour) {
    for (unsigned flags : {KIV_THREAD_MUTEX_DEFAULT, KIV_THREAD_MUTEX_UNNESTED}) {
        SCOPED_TRACE(flags);
        kiv_thread_mutex_t *m;
        ASSERT_KIV_OK(kiv_thread_mutex_create(&m, flags, pool));
        const int rounds = flags == KIV_THREAD_MUTEX_UNNESTED ? kernel_object_rounds() : kRounds;
        Pair pair;
        std::atomic<int> failures{0};
        run_together(kThreads, [&](int) {
            for (int i = 0; i < rounds; ++i) {
                if (kiv_thread_mutex_lock(m) != KIV_SUCCESS) {
                    ++failures;
                    continue;
                }
                if (!pair.consistent()) {
                    ++failures;
                }
                pair.step();
                if (kiv_thread_mutex_unlock(m) != KIV_SUCCESS) {
                    ++failures;
                }
            }
        });
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(pair.a, long{kThreads} * rounds);
        EXPECT_EQ(pair.b, long{kThreads} * rounds);
    }
}

// Writers take the write side for every step; readers take the read side
// and check the pair until the writers are done. Readers and writers both
// make progress, and no reader ever overlaps a writer.
TEST_F(LockStress, ReadWriteLockWriteSideAndReaders) {
    kiv_thread_rwlock_t *rw;
    ASSERT_KIV_OK(kiv_thread_rwlock_create(&rw, pool));
    const int rounds = kernel_object_rounds();
    Pair pair;
    std::atomic<int> failures{0};
    std::atomic<int> inconsistent{0};
    std::atomic<int> writers_left{kThreads};
    std::atomic<long> reads{0};
    constexpr int kReaders = 2;
    run_together(kThreads + kReaders, [&](int index) {
        if (index < kThreads) {
            for (int i = 0; i < rounds; ++i) {
                if (kiv_thread_rwlock_wrlock(rw) != KIV_SUCCESS) {
                    ++failures;
                    continue;
                }
                if (!pair.consistent()) {
                    ++inconsistent;
                }
                pair.step();
                if (kiv_thread_rwlock_unlock(rw) != KIV_SUCCESS) {
                    ++failures;
                }
            }
            --writers_left;
            return;
        }
        // A reader stops when the writers are done, and after a bounded
        // number of reads in any case.
        for (long n = 0; writers_left.load() > 0 && n < 4L * rounds; ++n) {
            if (kiv_thread_rwlock_rdlock(rw) != KIV_SUCCESS) {
                ++failures;
                break;
            }
            if (!pair.consistent()) {
                ++inconsistent;
            }
            ++reads;
            if (kiv_thread_rwlock_unlock(rw) != KIV_SUCCESS) {
                ++failures;
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(pair.a, long{kThreads} * rounds);
    EXPECT_EQ(pair.b, long{kThreads} * rounds);
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
