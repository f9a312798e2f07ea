// Read-write locks: shared read holds, the exclusive write hold, the try
// forms' timeout status, draining of readers before a waiting writer, and a
// writer that must not be let in by a late "last reader left" event.
#include <atomic>
#include <thread>

#include "kiv_test.h"
#include "threads/thread_rwlock_internal.h"

namespace {

using kiv_test::PoolTest;

constexpr kiv_status_t kTimedOut = KIV_FROM_OS_ERROR(258);  // WAIT_TIMEOUT

class RwlockTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_KIV_OK(kiv_thread_rwlock_create(&rw, pool));
    }
    // Runs f on another thread and returns its status; a hold it takes stays
    // with that thread's identity (the write side belongs to a thread).
    template <typename F>
    static kiv_status_t elsewhere(F f) {
        kiv_status_t rv = KIV_EGENERAL;
        std::thread([&] { rv = f(); }).join();
        return rv;
    }
    bool event_signalled() const { return WaitForSingleObject(rw->read_event, 0) == WAIT_OBJECT_0; }

    kiv_thread_rwlock_t *rw = nullptr;
};

TEST_F(RwlockTest, CreateFillsTheRecord) {
    EXPECT_EQ(kiv_thread_rwlock_pool_get(rw), pool);
    EXPECT_EQ(rw->readers, 0);
    EXPECT_NE(rw->write_mutex, nullptr);
    EXPECT_FALSE(event_signalled()) << "the event starts unsignalled";
}

TEST_F(RwlockTest, ReadersShareWritersExclude) {
    ASSERT_KIV_OK(kiv_thread_rwlock_rdlock(rw));
    EXPECT_KIV_OK(elsewhere([&] { return kiv_thread_rwlock_tryrdlock(rw); })) << "a second reader";
    EXPECT_EQ(rw->readers, 2);
    EXPECT_KIV_STATUS(kTimedOut, elsewhere([&] { return kiv_thread_rwlock_trywrlock(rw); }));
    EXPECT_EQ(rw->readers, 2);
    // The failed try left no hold behind: another thread can still read.
    EXPECT_KIV_OK(elsewhere([&] { return kiv_thread_rwlock_tryrdlock(rw); }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_KIV_OK(kiv_thread_rwlock_unlock(rw));
    }
    EXPECT_EQ(rw->readers, 0);
    EXPECT_TRUE(event_signalled());
    EXPECT_KIV_OK(elsewhere([&] {
        const kiv_status_t rv = kiv_thread_rwlock_trywrlock(rw);
        if (rv == KIV_SUCCESS) {
            kiv_thread_rwlock_unlock(rw);
        }
        return rv;
    }));
}

TEST_F(RwlockTest, TryReadWhileWriterHolds) {
    ASSERT_KIV_OK(kiv_thread_rwlock_wrlock(rw));
    EXPECT_KIV_STATUS(kTimedOut, elsewhere([&] { return kiv_thread_rwlock_tryrdlock(rw); }));
    EXPECT_KIV_STATUS(kTimedOut, elsewhere([&] { return kiv_thread_rwlock_trywrlock(rw); }));
    EXPECT_EQ(rw->readers, 0);
    ASSERT_KIV_OK(kiv_thread_rwlock_unlock(rw));
    EXPECT_KIV_OK(elsewhere([&] { return kiv_thread_rwlock_tryrdlock(rw); }));
    EXPECT_KIV_OK(kiv_thread_rwlock_unlock(rw));
}

// Three read holds: a writer waits until the third unlock, then proceeds.
TEST_F(RwlockTest, WaitingWriterProceedsWhenReadersDrain) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_KIV_OK(kiv_thread_rwlock_rdlock(rw));
    }
    std::atomic<bool> writing{false};
    kiv_status_t wrote = KIV_EGENERAL;
    std::thread writer([&] {
        wrote = kiv_thread_rwlock_wrlock(rw);
        writing = true;
        kiv_thread_rwlock_unlock(rw);
    });
    // Once the writer holds the mutex, a new reader is held back.
    while (kiv_thread_rwlock_tryrdlock(rw) == KIV_SUCCESS) {
        kiv_thread_rwlock_unlock(rw);
        std::this_thread::yield();
    }
    EXPECT_KIV_OK(kiv_thread_rwlock_unlock(rw));
    EXPECT_KIV_OK(kiv_thread_rwlock_unlock(rw));
    EXPECT_FALSE(writing.load()) << "one reader is still inside";
    EXPECT_KIV_OK(kiv_thread_rwlock_unlock(rw));
    writer.join();
    EXPECT_KIV_OK(wrote);
    EXPECT_TRUE(writing.load());
    EXPECT_EQ(rw->readers, 0);
}

// A reader that takes the count to 0 sets the event a moment later; by then
// another reader may have registered. The event is set here by hand while a
// reader holds the lock and a writer waits, as such a late set would: the
// writer must not take it as leave to enter.
TEST_F(RwlockTest, LateReaderEventDoesNotAdmitWriter) {
    ASSERT_KIV_OK(kiv_thread_rwlock_rdlock(rw));
    std::atomic<bool> writing{false};
    kiv_status_t wrote = KIV_EGENERAL;
    std::thread writer([&] {
        wrote = kiv_thread_rwlock_wrlock(rw);
        writing = true;
        kiv_thread_rwlock_unlock(rw);
    });
    // A reader's own registration resets the event, so the set must come
    // after the writer holds the mutex and new readers are refused.
    while (kiv_thread_rwlock_tryrdlock(rw) == KIV_SUCCESS) {
        kiv_thread_rwlock_unlock(rw);
        std::this_thread::yield();
    }
    ASSERT_TRUE(SetEvent(rw->read_event));
    // Give a faulty writer the time to go wrong; a sound one waits on.
    Sleep(100);
    EXPECT_FALSE(writing.load()) << "the writer entered while a reader held the lock";
    EXPECT_KIV_OK(kiv_thread_rwlock_unlock(rw));
    writer.join();
    EXPECT_KIV_OK(wrote);
}

TEST_F(RwlockTest, WriterUnlockFromAnotherThreadIsAReaderUnlock) {
    // A thread that does not own the write side is taken for a reader; with
    // no readers that changes nothing and the writer keeps its hold.
    ASSERT_KIV_OK(kiv_thread_rwlock_wrlock(rw));
    EXPECT_KIV_OK(elsewhere([&] { return kiv_thread_rwlock_unlock(rw); }));
    EXPECT_EQ(rw->readers, 0);
    EXPECT_KIV_STATUS(kTimedOut, elsewhere([&] { return kiv_thread_rwlock_tryrdlock(rw); }));
    EXPECT_KIV_OK(kiv_thread_rwlock_unlock(rw));
}

TEST_F(RwlockTest, DestroyRunsTheCleanupOnce) {
    EXPECT_KIV_OK(kiv_thread_rwlock_destroy(rw));
    EXPECT_EQ(rw->read_event, nullptr);
    EXPECT_EQ(rw->write_mutex, nullptr);
    kiv_pool_clear(pool);  // must not close the handles a second time
}

}  // namespace
