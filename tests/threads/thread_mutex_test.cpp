// Thread mutexes: recursion of the default kind, cross-thread unlock of the
// unnested kind, try-lock contention, mutual exclusion under stress and
// cleanup.
#include <atomic>
#include <thread>

#include "kiv_test.h"
#include "other_thread.h"
#include "stress.h"

namespace {

using kiv_test::PoolTest;

using MutexTest = PoolTest;
using kiv_test::kernel_object_rounds;
using kiv_test::kRounds;
using kiv_test::kThreads;
using kiv_test::Pair;
using kiv_test::run_together;

// Runs one try-lock on a different thread and returns its status. A hold it gets is given back
// before the helper thread ends, so KIV_SUCCESS leaves the mutex free and the caller has nothing
// to undo.
kiv_status_t trylock_from_other_thread(kiv_thread_mutex_t *m) {
    return kiv_test::on_other_thread([m] {
        const kiv_status_t rv = kiv_thread_mutex_trylock(m);
        if (rv == KIV_SUCCESS) {
            kiv_thread_mutex_unlock(m);
        }
        return rv;
    });
}

TEST_F(MutexTest, DefaultMutexIsRecursive) {
    kiv_thread_mutex_t *m;
    ASSERT_KIV_OK(kiv_thread_mutex_create(&m, KIV_THREAD_MUTEX_DEFAULT, pool));
    EXPECT_EQ(kiv_thread_mutex_pool_get(m), pool);
    ASSERT_KIV_OK(kiv_thread_mutex_lock(m));
    ASSERT_KIV_OK(kiv_thread_mutex_lock(m));
    ASSERT_KIV_OK(kiv_thread_mutex_trylock(m)) << "the holder may take it again";
    EXPECT_KIV_STATUS(KIV_EBUSY, trylock_from_other_thread(m));
    // Three holds are outstanding here, two from lock and one from trylock. Two unlocks leave 3 -
    // 2 = 1, so another thread must still be told KIV_EBUSY; the third unlock lets it in.
    EXPECT_KIV_OK(kiv_thread_mutex_unlock(m));
    EXPECT_KIV_OK(kiv_thread_mutex_unlock(m));
    EXPECT_KIV_STATUS(KIV_EBUSY, trylock_from_other_thread(m)) << "one lock still held";
    EXPECT_KIV_OK(kiv_thread_mutex_unlock(m));
    EXPECT_KIV_OK(trylock_from_other_thread(m));
}

TEST_F(MutexTest, UnnestedMutexCanBeUnlockedByAnotherThread) {
    kiv_thread_mutex_t *m;
    ASSERT_KIV_OK(kiv_thread_mutex_create(&m, KIV_THREAD_MUTEX_UNNESTED, pool));
    ASSERT_KIV_OK(kiv_thread_mutex_lock(m));
    EXPECT_KIV_STATUS(KIV_EBUSY, kiv_thread_mutex_trylock(m)) << "not recursive, even for the holder";
    // Starts as a failure, so KIV_SUCCESS can only have come from the unlock. The join on the next
    // line makes the plain variable readable here without an atomic.
    kiv_status_t rv = KIV_EGENERAL;
    std::thread([&] { rv = kiv_thread_mutex_unlock(m); }).join();
    EXPECT_KIV_OK(rv);
    // The first holder takes the lock anew, which shows that the foreign unlock really released it
    // and did not just return success.
    EXPECT_KIV_OK(kiv_thread_mutex_trylock(m));
    EXPECT_KIV_OK(kiv_thread_mutex_unlock(m));
}

TEST_F(MutexTest, OnlyTheUnnestedBitSelectsTheEventKind) {
    kiv_thread_mutex_t *m;
    ASSERT_KIV_OK(kiv_thread_mutex_create(&m, KIV_THREAD_MUTEX_NESTED | 0x100, pool));
    ASSERT_KIV_OK(kiv_thread_mutex_lock(m));
    // A second take by the holder tells the kinds apart: the unnested kind answers KIV_EBUSY here.
    // Success means the extra 0x100 did not change the kind.
    EXPECT_KIV_OK(kiv_thread_mutex_trylock(m));
    kiv_thread_mutex_unlock(m);
    kiv_thread_mutex_unlock(m);
}

// Eight threads, each making its steps under the lock; a step that finds
// the pair half-updated means two holders at once.
TEST_F(MutexTest, MutualExclusionUnderContention) {
    for (unsigned flags : {KIV_THREAD_MUTEX_DEFAULT, KIV_THREAD_MUTEX_UNNESTED}) {
        SCOPED_TRACE(flags);
        kiv_thread_mutex_t *m;
        ASSERT_KIV_OK(kiv_thread_mutex_create(&m, flags, pool));
        // The round count depends on the kind, so the totals expected below must use this same
        // variable.
        const int rounds = flags == KIV_THREAD_MUTEX_UNNESTED ? kernel_object_rounds() : kRounds;
        Pair pair;
        std::atomic<int> failures{0};
        run_together(kThreads, [&](int) {
            for (int i = 0; i < rounds; ++i) {
                // Without the lock the thread must neither touch the pair nor unlock, so the whole
                // round is skipped. The totals then fall short as well.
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
        // Every round that gets the lock adds one step, so a lost update shows here even if no
        // thread happened to see the pair half-updated.
        EXPECT_EQ(pair.a, long{kThreads} * rounds);
        EXPECT_EQ(pair.b, long{kThreads} * rounds);
    }
}

TEST_F(MutexTest, DestroyRunsTheCleanupOnce) {
    for (unsigned flags : {KIV_THREAD_MUTEX_DEFAULT, KIV_THREAD_MUTEX_UNNESTED}) {
        SCOPED_TRACE(flags);
        kiv_thread_mutex_t *m;
        ASSERT_KIV_OK(kiv_thread_mutex_create(&m, flags, pool));
        EXPECT_KIV_OK(kiv_thread_mutex_destroy(m));
        // The pool's own destruction must not release it a second time; for
        // the event kind that would close a handle twice.
    }
    kiv_pool_clear(pool);
}

}  // namespace
