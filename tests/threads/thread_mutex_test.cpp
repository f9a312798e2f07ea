// Thread mutexes: recursion of the default kind, cross-thread unlock of the
// unnested kind, try-lock contention and cleanup.
#include <atomic>
#include <thread>

#include "kiv_test.h"

namespace {

using kiv_test::PoolTest;

using MutexTest = PoolTest;

kiv_status_t trylock_from_other_thread(kiv_thread_mutex_t *m) {
    kiv_status_t rv = KIV_EGENERAL;
    std::thread([&] {
        rv = kiv_thread_mutex_trylock(m);
        if (rv == KIV_SUCCESS) {
            kiv_thread_mutex_unlock(m);
        }
    }).join();
    return rv;
}

TEST_F(MutexTest, DefaultMutexIsRecursive) {
    kiv_thread_mutex_t *m;
    ASSERT_KIV_OK(kiv_thread_mutex_create(&m, KIV_THREAD_MUTEX_DEFAULT, pool));
    EXPECT_EQ(kiv_thread_mutex_pool_get(m), pool);
    ASSERT_KIV_OK(kiv_thread_mutex_lock(m));
    ASSERT_KIV_OK(kiv_thread_mutex_lock(m));
    ASSERT_KIV_OK(kiv_thread_mutex_trylock(m)) << "the holder may take it again";
    EXPECT_KIV_STATUS(KIV_EBUSY, trylock_from_other_thread(m));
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
    kiv_status_t rv = KIV_EGENERAL;
    std::thread([&] { rv = kiv_thread_mutex_unlock(m); }).join();
    EXPECT_KIV_OK(rv);
    EXPECT_KIV_OK(kiv_thread_mutex_trylock(m));
    EXPECT_KIV_OK(kiv_thread_mutex_unlock(m));
}

TEST_F(MutexTest, OnlyTheUnnestedBitSelectsTheEventKind) {
    kiv_thread_mutex_t *m;
    ASSERT_KIV_OK(kiv_thread_mutex_create(&m, KIV_THREAD_MUTEX_NESTED | 0x100, pool));
    ASSERT_KIV_OK(kiv_thread_mutex_lock(m));
    EXPECT_KIV_OK(kiv_thread_mutex_trylock(m));
    kiv_thread_mutex_unlock(m);
    kiv_thread_mutex_unlock(m);
}

TEST_F(MutexTest, MutualExclusionUnderContention) {
    for (unsigned flags : {KIV_THREAD_MUTEX_DEFAULT, KIV_THREAD_MUTEX_UNNESTED}) {
        SCOPED_TRACE(flags);
        kiv_thread_mutex_t *m;
        ASSERT_KIV_OK(kiv_thread_mutex_create(&m, flags, pool));
        long counter = 0;
        std::atomic<int> failures{0};
        std::thread threads[4];
        for (auto &t : threads) {
            t = std::thread([&] {
                for (int i = 0; i < 5000; ++i) {
                    if (kiv_thread_mutex_lock(m) != KIV_SUCCESS) {
                        ++failures;
                        continue;
                    }
                    const long seen = counter;
                    std::this_thread::yield();
                    counter = seen + 1;
                    kiv_thread_mutex_unlock(m);
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(counter, 4 * 5000);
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
