// Condition variables: timeouts, signals that are not remembered, broadcast,
// a timed wait that keeps its deadline across passes and gives back only
// tokens it took, clamping of very long time limits, and a producer/consumer
// queue that loses and duplicates nothing.
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "internal/wait_time.h"
#include "kiv_test.h"
#include "memory/pool_internal.h"
#include "threads/thread_cond_internal.h"

namespace {

using kiv_test::PoolTest;

struct Counters {
    kiv_uint32_t waiting, wake, generation;
    bool operator==(const Counters &) const = default;
};

class CondTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_KIV_OK(kiv_thread_cond_create(&cond, pool));
        ASSERT_KIV_OK(kiv_thread_mutex_create(&mutex, KIV_THREAD_MUTEX_DEFAULT, pool));
    }

    Counters counters() {
        EnterCriticalSection(&cond->section);
        const Counters c{cond->num_waiting, cond->num_wake, cond->generation};
        LeaveCriticalSection(&cond->section);
        return c;
    }
    void wait_for_waiters(kiv_uint32_t n) {
        while (counters().waiting != n) {
            std::this_thread::yield();
        }
    }
    // True when the semaphore holds no token (taking none in the check).
    bool no_tokens() { return WaitForSingleObject(cond->semaphore, 0) == WAIT_TIMEOUT; }
    // The mutex is held by some thread other than the one asking.
    kiv_status_t trylock_elsewhere() {
        kiv_status_t rv = KIV_EGENERAL;
        std::thread([&] {
            rv = kiv_thread_mutex_trylock(mutex);
            if (rv == KIV_SUCCESS) {
                kiv_thread_mutex_unlock(mutex);
            }
        }).join();
        return rv;
    }

    void signal_suspended_waiter(struct Waiter &older);

    kiv_thread_cond_t *cond = nullptr;
    kiv_thread_mutex_t *mutex = nullptr;
};

// A thread that waits on the condition without time limit and can be
// suspended by the test while it waits.
struct Waiter {
    std::thread thread;
    std::atomic<DWORD> tid{0};
    kiv_status_t rv = KIV_EGENERAL;
    HANDLE handle = nullptr;

    void start(kiv_thread_cond_t *cond, kiv_thread_mutex_t *mutex) {
        thread = std::thread([this, cond, mutex] {
            tid = GetCurrentThreadId();
            kiv_thread_mutex_lock(mutex);
            rv = kiv_thread_cond_wait(cond, mutex);
            kiv_thread_mutex_unlock(mutex);
        });
        while (tid.load() == 0) {
            std::this_thread::yield();
        }
        handle = OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid.load());
    }
    void finish() {
        thread.join();
        CloseHandle(handle);
    }
};

// Starts a waiter, suspends it once it waits and signals it: its wake-up is
// granted and its token is in the semaphore, but it can take neither.
void CondTest::signal_suspended_waiter(Waiter &older) {
    older.start(cond, mutex);
    ASSERT_NE(older.handle, nullptr);
    wait_for_waiters(1);
    ASSERT_NE(SuspendThread(older.handle), DWORD(-1));
    ASSERT_KIV_OK(kiv_thread_cond_signal(cond));
}

TEST_F(CondTest, CreateFillsTheRecord) {
    EXPECT_EQ(kiv_thread_cond_pool_get(cond), pool);
    EXPECT_EQ(counters(), (Counters{0, 0, 0}));
    EXPECT_TRUE(no_tokens());
}

TEST_F(CondTest, TimedWaitWithoutSignalTimesOutHoldingTheMutex) {
    for (kiv_interval_time_t us : {0LL, 999LL, 1500LL, -5000LL}) {
        SCOPED_TRACE(us);
        ASSERT_KIV_OK(kiv_thread_mutex_lock(mutex));
        EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_thread_cond_timedwait(cond, mutex, us));
        EXPECT_KIV_STATUS(KIV_EBUSY, trylock_elsewhere()) << "the mutex is held again";
        kiv_thread_mutex_unlock(mutex);
        EXPECT_EQ(counters().waiting, 0u);
        EXPECT_TRUE(no_tokens()) << "a timed-out wait gives back nothing";
    }
}

TEST_F(CondTest, SignalWithoutWaiterIsNotRemembered) {
    EXPECT_KIV_OK(kiv_thread_cond_signal(cond));
    EXPECT_KIV_OK(kiv_thread_cond_broadcast(cond));
    EXPECT_EQ(counters(), (Counters{0, 0, 0}));
    EXPECT_TRUE(no_tokens());
    ASSERT_KIV_OK(kiv_thread_mutex_lock(mutex));
    EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_thread_cond_timedwait(cond, mutex, 20000));
    kiv_thread_mutex_unlock(mutex);
}

TEST_F(CondTest, SignalWakesOneBroadcastWakesAll) {
    constexpr int kWaiters = 3;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    std::vector<kiv_status_t> results(kWaiters, KIV_EGENERAL);
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            kiv_thread_mutex_lock(mutex);
            results[i] = kiv_thread_cond_wait(cond, mutex);
            ++woken;
            kiv_thread_mutex_unlock(mutex);
        });
    }
    wait_for_waiters(kWaiters);
    ASSERT_KIV_OK(kiv_thread_cond_signal(cond));
    while (woken.load() != 1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(counters(), (Counters{2, 0, 1})) << "exactly one waiter took the signal";
    ASSERT_KIV_OK(kiv_thread_cond_broadcast(cond));
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(woken.load(), kWaiters);
    for (kiv_status_t rv : results) {
        EXPECT_KIV_OK(rv);
    }
    EXPECT_EQ(counters(), (Counters{0, 0, 2}));
    EXPECT_TRUE(no_tokens());
}

// Runs a timed wait of the test's own on another thread and reports whether
// it came back within a generous bound. A faulty wait that never returns
// makes the test fail here instead of hanging; the caller then unsticks it.
struct TimedWait {
    std::thread thread;
    std::atomic<bool> returned{false};
    kiv_status_t rv = KIV_EGENERAL;
    std::chrono::steady_clock::duration took{};

    void start(kiv_thread_cond_t *cond, kiv_thread_mutex_t *mutex, kiv_interval_time_t us) {
        thread = std::thread([this, cond, mutex, us] {
            kiv_thread_mutex_lock(mutex);
            const auto begin = std::chrono::steady_clock::now();
            rv = kiv_thread_cond_timedwait(cond, mutex, us);
            took = std::chrono::steady_clock::now() - begin;
            kiv_thread_mutex_unlock(mutex);
            returned = true;
        });
    }
    bool returns_within(std::chrono::seconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!returned.load() && std::chrono::steady_clock::now() < until) {
            Sleep(1);
        }
        return returned.load();
    }
};

// An older waiter is suspended after a signal meant for it, so its token
// stays in the semaphore. A newer timed waiter keeps taking that token and
// handing it back; it must still stop when its own time is up.
TEST_F(CondTest, TimedWaitKeepsItsDeadlineAcrossPasses) {
    Waiter older;
    ASSERT_NO_FATAL_FAILURE(signal_suspended_waiter(older));

    TimedWait newer;
    newer.start(cond, mutex, 200000);
    const bool returned = newer.returns_within(std::chrono::seconds(10));
    EXPECT_TRUE(returned) << "the timed wait outlived its 200 ms by far";
    if (returned) {
        EXPECT_KIV_STATUS(KIV_TIMEUP, newer.rv);
        EXPECT_GE(newer.took, std::chrono::milliseconds(199));
        EXPECT_EQ(counters(), (Counters{1, 1, 1})) << "the wake-up is still the older waiter's";
    }

    ResumeThread(older.handle);
    older.finish();
    newer.thread.join();
    EXPECT_KIV_OK(older.rv);
    EXPECT_EQ(counters(), (Counters{0, 0, 1}));
    EXPECT_TRUE(no_tokens());
}

// The token of a pending wake-up is taken out of the semaphore (as by its
// waiter, just before that waiter enters the section). A newer waiter that
// times out meanwhile took no token and must not give one back.
TEST_F(CondTest, TimedOutWaitGivesBackNoTokenItNeverTook) {
    Waiter older;
    ASSERT_NO_FATAL_FAILURE(signal_suspended_waiter(older));
    ASSERT_EQ(WaitForSingleObject(cond->semaphore, 0), WAIT_OBJECT_0);

    TimedWait newer;
    newer.start(cond, mutex, 30000);
    const bool returned = newer.returns_within(std::chrono::seconds(10));
    EXPECT_TRUE(returned) << "the timed wait outlived its 30 ms by far";
    if (returned) {
        EXPECT_KIV_STATUS(KIV_TIMEUP, newer.rv);
        EXPECT_TRUE(no_tokens()) << "a token appeared that nobody released";
        EXPECT_EQ(counters(), (Counters{1, 1, 1}));
        // The older waiter's own token, as it would have taken it.
        ASSERT_TRUE(ReleaseSemaphore(cond->semaphore, 1, nullptr));
    }

    ResumeThread(older.handle);
    older.finish();
    newer.thread.join();
    EXPECT_KIV_OK(older.rv);
    EXPECT_TRUE(no_tokens());
}

TEST(WaitTime, MillisecondsAreRoundedDownAndClamped) {
    struct Case {
        kiv_int64_t us;
        kiv_uint32_t ms;
    };
    const Case cases[] = {
        {0, 0},
        {999, 0},
        {1000, 1},
        {1500, 1},
        {-1, 0},
        {-1000000, 0},
        {INT64_MIN, 0},
        {4294967294LL * 1000, 4294967294u},
        {4294967295LL * 1000, 4294967294u},        // would be INFINITE
        {(4294967296LL + 5) * 1000, 4294967294u},  // would truncate to 5
        {INT64_MAX, 4294967294u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.us);
        EXPECT_EQ(kiv::wait_ms_from_us(c.us), c.ms);
    }
}

// A limit of 2^32 + 5 ms truncated to 32 bits would be 5 ms; clamped, the
// waiter is still there when the signal comes 100 ms later.
TEST_F(CondTest, LongTimeLimitIsNotTruncated) {
    TimedWait waiter;
    waiter.start(cond, mutex, (4294967296LL + 5) * 1000);
    wait_for_waiters(1);
    Sleep(100);  // time for a truncated limit to run out
    EXPECT_EQ(counters().waiting, 1u) << "the waiter gave up early";
    kiv_thread_mutex_lock(mutex);
    kiv_thread_cond_signal(cond);
    kiv_thread_mutex_unlock(mutex);
    waiter.thread.join();
    EXPECT_KIV_OK(waiter.rv);
}

// Producers and consumers on a bounded queue guarded by one mutex and two
// condition variables; every item comes out exactly once.
TEST_F(CondTest, ProducerConsumerLosesAndDuplicatesNothing) {
    for (unsigned flags : {KIV_THREAD_MUTEX_DEFAULT, KIV_THREAD_MUTEX_UNNESTED}) {
        SCOPED_TRACE(flags);
        constexpr int kProducers = 4, kConsumers = 4, kItems = 1000, kCapacity = 8;
        kiv_thread_mutex_t *m;
        kiv_thread_cond_t *not_empty, *not_full;
        ASSERT_KIV_OK(kiv_thread_mutex_create(&m, flags, pool));
        ASSERT_KIV_OK(kiv_thread_cond_create(&not_empty, pool));
        ASSERT_KIV_OK(kiv_thread_cond_create(&not_full, pool));
        std::deque<int> queue;
        int producers_left = kProducers;
        std::vector<std::atomic<int>> seen(kProducers * kItems);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < kProducers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < kItems; ++i) {
                    kiv_thread_mutex_lock(m);
                    while (queue.size() == kCapacity) {
                        failures += kiv_thread_cond_wait(not_full, m) != KIV_SUCCESS;
                    }
                    queue.push_back(p * kItems + i);
                    kiv_thread_cond_signal(not_empty);
                    kiv_thread_mutex_unlock(m);
                }
                kiv_thread_mutex_lock(m);
                if (--producers_left == 0) {
                    kiv_thread_cond_broadcast(not_empty);
                }
                kiv_thread_mutex_unlock(m);
            });
        }
        for (int c = 0; c < kConsumers; ++c) {
            threads.emplace_back([&] {
                kiv_thread_mutex_lock(m);
                for (;;) {
                    while (queue.empty() && producers_left > 0) {
                        // The timed form, so that its passes and deadlines
                        // take part as well; a timeout only loops.
                        const kiv_status_t rv = kiv_thread_cond_timedwait(not_empty, m, 5000);
                        failures += rv != KIV_SUCCESS && rv != KIV_TIMEUP;
                    }
                    if (queue.empty()) {
                        break;
                    }
                    const int item = queue.front();
                    queue.pop_front();
                    ++seen[item];
                    kiv_thread_cond_signal(not_full);
                }
                kiv_thread_mutex_unlock(m);
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        EXPECT_EQ(failures.load(), 0);
        int wrong = 0;
        for (auto &s : seen) {
            wrong += s.load() != 1;
        }
        EXPECT_EQ(wrong, 0) << "items lost or duplicated";
    }
}

TEST_F(CondTest, DestroyRunsTheCleanupOnce) {
    const HANDLE semaphore = cond->semaphore;
    const kiv_status_t destroyed = kiv_thread_cond_destroy(cond);
    // A second run of the cleanup would close the semaphore's handle value
    // again, which new handles take over at once (the system hands the
    // lowest free value out again). Nothing may run in between that could
    // take it first, a failure message included.
    std::vector<HANDLE> events;
    bool reused = false;
    for (int i = 0; i < 256 && !reused; ++i) {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (e == nullptr) {
            break;
        }
        events.push_back(e);
        reused = e == semaphore;
    }
    EXPECT_KIV_OK(destroyed);
    ASSERT_FALSE(events.empty());
    // The pool holds no cleanup for it any more...
    for (const kiv_cleanup_t *c = pool->cleanups; c != nullptr; c = c->next) {
        EXPECT_NE(c->data, cond) << "the destroyed variable's cleanup is still registered";
    }
    // ...and a clear closes nothing more.
    kiv_pool_clear(pool);
    for (HANDLE e : events) {
        DWORD flags = 0;
        EXPECT_TRUE(GetHandleInformation(e, &flags))
            << "a handle" << (e == semaphore ? " that took the semaphore's value" : "")
            << " was closed by the clear";
        CloseHandle(e);
    }
    RecordProperty("semaphore_value_reused", reused ? "yes" : "no");
}

}  // namespace
