// Read-write locks: shared read holds, the exclusive write hold, the try
// forms' timeout status, draining of readers before a waiting writer, a
// writer that must not be let in by a late "last reader left" event, and
// writers and readers under stress.
#include <atomic>
#include <thread>

#include "kiv_test.h"
#include "other_thread.h"
#include "stress.h"
#include "threads/thread_rwlock_internal.h"

namespace {

using kiv_test::kernel_object_rounds;
using kiv_test::kRounds;
using kiv_test::kThreads;
using kiv_test::Pair;
using kiv_test::PoolTest;
using kiv_test::run_together;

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
        return kiv_test::on_other_thread(f);
    }
    bool event_signalled() const { return WaitForSingleObject(rw->read_event, 0) == WAIT_OBJECT_0; }

    // Starts a writer thread and returns once it holds the write mutex and
    // waits for the readers: new readers are refused from then on.
    void start_waiting_writer() {
        writer = std::thread([this] {
            wrote = kiv_thread_rwlock_wrlock(rw);
            writing = true;
            kiv_thread_rwlock_unlock(rw);
        });
        while (kiv_thread_rwlock_tryrdlock(rw) == KIV_SUCCESS) {
            kiv_thread_rwlock_unlock(rw);
            std::this_thread::yield();
        }
    }

    kiv_thread_rwlock_t *rw = nullptr;
    std::thread writer;
    std::atomic<bool> writing{false};
    kiv_status_t wrote = KIV_EGENERAL;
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
    start_waiting_writer();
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
    // A reader's own registration resets the event, so the set must come
    // after the writer holds the mutex and new readers are refused.
    start_waiting_writer();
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

// Writers take the write side for every step; readers take the read side
// and check the pair until the writers are done. Readers and writers both
// make progress, and no reader ever overlaps a writer.
TEST_F(RwlockTest, StressWriteSideAndReaders) {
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
