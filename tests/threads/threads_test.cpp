// Threads: attributes, the exit status through join, detached threads, the
// record being complete before the thread runs, native handles, creation
// failures that leave nothing behind, thread-private data, and a once-control
// that makes late callers wait for the first.
#include <errno.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kiv_test.h"
#include "memory/pool_internal.h"
#include "threads/thread_internal.h"

namespace {

using kiv_test::PoolTest;
using ThreadTest = PoolTest;

TEST_F(ThreadTest, AttributeDefaultsAndDetachValues) {
    kiv_threadattr_t *attr;
    ASSERT_KIV_OK(kiv_threadattr_create(&attr, pool));
    EXPECT_EQ(attr->pool, pool);
    EXPECT_EQ(attr->stacksize, 0u);
    struct Case {
        kiv_int32_t on;
        kiv_status_t want;
    };
    // Only exactly 1 means detached; 2 and -1 do not count as true. The cases run in order on one
    // attribute record, so the 2 that follows 1 must switch detaching off again, and a setter that
    // ignored odd values would be caught.
    const Case cases[] = {{0, KIV_NOTDETACH}, {1, KIV_DETACH}, {2, KIV_NOTDETACH}, {-1, KIV_NOTDETACH}};
    // The answer is the returned status itself, KIV_DETACH or KIV_NOTDETACH, so this getter never
    // returns KIV_SUCCESS for either state.
    EXPECT_KIV_STATUS(KIV_NOTDETACH, kiv_threadattr_detach_get(attr));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.on);
        EXPECT_KIV_OK(kiv_threadattr_detach_set(attr, c.on));
        EXPECT_KIV_STATUS(c.want, kiv_threadattr_detach_get(attr));
    }
    EXPECT_KIV_OK(kiv_threadattr_stacksize_set(attr, 65536));
    EXPECT_EQ(attr->stacksize, 65536u);
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_threadattr_guardsize_set(attr, 4096));
}

// Expects data to point at a pointer-sized variable, which receives the address of the 16 bytes.
// That variable must outlive the thread.
void *exit_with_42(kiv_thread_t *thread, void *data) {
    // The thread's pool is usable from the thread itself until it exits.
    *static_cast<void **>(data) = kiv_palloc(kiv_thread_pool_get(thread), 16);
    kiv_thread_exit(thread, 42);
    return nullptr;  // not reached
}

// exit_with_42 that waits until the test has looked at the thread's pool:
// kiv_thread_exit destroys that pool, so a look after it has run would read
// a null pool (or freed memory).
struct HeldExit {
    void *allocated = nullptr;
    std::atomic<bool> release{false};
};

// Reports its allocation through held, then spins until the test sets release. The HeldExit lives
// on the test's stack, so the test has to join before it returns.
void *exit_with_42_when_released(kiv_thread_t *thread, void *data) {
    auto *held = static_cast<HeldExit *>(data);
    held->allocated = kiv_palloc(kiv_thread_pool_get(thread), 16);
    while (!held->release.load()) {
        kiv_thread_yield();
    }
    kiv_thread_exit(thread, 42);
    return nullptr;  // not reached
}

TEST_F(ThreadTest, JoinGivesTheExitStatusOnce) {
    HeldExit held;
    kiv_thread_t *thread;
    ASSERT_KIV_OK(kiv_thread_create(&thread, nullptr, exit_with_42_when_released, &held, pool));
    EXPECT_EQ(kiv_pool_parent_get(thread->pool), pool) << "the thread's pool is a child of the creator's";
    // Must come after the look at thread->pool and before the join: released earlier, the thread
    // could destroy its pool during the look; not released at all, the join would wait forever.
    held.release = true;
    // No exit status in this test is -1, so the value shows whether join wrote to retval. The
    // first join must replace it with 42, the second must leave it alone.
    kiv_status_t retval = -1;
    ASSERT_KIV_OK(kiv_thread_join(&retval, thread));
    EXPECT_EQ(retval, 42);
    EXPECT_NE(held.allocated, nullptr);
    // The record is still read after the thread's pool is gone, so it cannot be part of that pool;
    // only its pool field has been cleared.
    EXPECT_EQ(kiv_thread_pool_get(thread), nullptr) << "kiv_thread_exit destroyed the thread's pool";
    EXPECT_EQ(pool->child, nullptr);
    EXPECT_EQ(thread->td, nullptr);
    retval = -1;
    // The first join gave up the handle, so the record now counts as detached and a second join
    // neither waits nor reports a status.
    EXPECT_KIV_STATUS(KIV_DETACH, kiv_thread_join(&retval, thread));
    EXPECT_EQ(retval, -1);
}

// Ends the thread by a plain return, without kiv_thread_exit, so no exit status is recorded and
// the thread's pool is not destroyed.
void *just_return(kiv_thread_t *, void *data) {
    return data;
}

TEST_F(ThreadTest, StartFunctionThatReturnsJoinsIncomplete) {
    kiv_thread_t *thread;
    ASSERT_KIV_OK(kiv_thread_create(&thread, nullptr, just_return, nullptr, pool));
    kiv_status_t retval = -1;
    EXPECT_KIV_STATUS(KIV_INCOMPLETE, kiv_thread_join(&retval, thread));
    EXPECT_EQ(retval, -1) << "nothing to report";
    EXPECT_NE(kiv_thread_pool_get(thread), nullptr) << "the pool lives on with its parent";
    // An incomplete join uses up the handle too: the second call reports KIV_DETACH, not
    // KIV_INCOMPLETE again.
    EXPECT_KIV_STATUS(KIV_DETACH, kiv_thread_join(nullptr, thread));
}

// Filled in by the new thread and read by the test only after the join, which is why plain fields
// are enough.
struct SeenFromInside {
    kiv_os_thread_t td = nullptr;
    kiv_status_t get_status = KIV_EGENERAL;
    kiv_os_thread_t current = nullptr;
    kiv_os_thread_t current_again = nullptr;
    DWORD current_id = 0;
    DWORD own_id = 0;
};

void *look_at_self(kiv_thread_t *thread, void *data) {
    auto *seen = static_cast<SeenFromInside *>(data);
    seen->get_status = kiv_os_thread_get(&seen->td, thread);
    seen->current = kiv_os_thread_current();
    seen->current_again = kiv_os_thread_current();
    // Two handles to one thread may have different values, so the thread id is what proves which
    // thread the handle names.
    seen->current_id = GetThreadId(seen->current);
    seen->own_id = GetCurrentThreadId();
    return nullptr;
}

// The creator stores the handle before the thread runs, so the thread reads
// a complete record, its own handle included, with no race.
TEST_F(ThreadTest, RecordIsCompleteBeforeTheThreadRuns) {
    SeenFromInside seen;
    kiv_thread_t *thread;
    ASSERT_KIV_OK(kiv_thread_create(&thread, nullptr, look_at_self, &seen, pool));
    // Copied before the join, because join clears thread->td and the comparison with seen.td needs
    // the original value.
    const kiv_os_thread_t td = thread->td;
    ASSERT_NE(td, nullptr);
    // look_at_self returns without kiv_thread_exit, so KIV_INCOMPLETE is the expected result. The
    // join has still waited for the thread, and seen is complete from here on.
    EXPECT_KIV_STATUS(KIV_INCOMPLETE, kiv_thread_join(nullptr, thread));
    EXPECT_KIV_OK(seen.get_status);
    EXPECT_EQ(seen.td, td);
    ASSERT_NE(seen.current, nullptr);
    EXPECT_EQ(seen.current, seen.current_again);
    EXPECT_TRUE(kiv_os_thread_equal(seen.current, seen.current_again));
    EXPECT_EQ(seen.current_id, seen.own_id) << "the handle names the thread itself";
}

struct DetachedRun {
    std::atomic<bool> done{false};
    // A marker that is not null, so a null found later must have been written by
    // kiv_os_thread_get.
    kiv_os_thread_t td = reinterpret_cast<kiv_os_thread_t>(1);
};

void *detached_body(kiv_thread_t *thread, void *data) {
    auto *run = static_cast<DetachedRun *>(data);
    kiv_os_thread_get(&run->td, thread);
    // Set last: once the test sees done, td is already stored and the body no longer touches run,
    // which may then go out of scope.
    run->done = true;
    return nullptr;
}

TEST_F(ThreadTest, CreatedDetached) {
    kiv_threadattr_t *attr;
    ASSERT_KIV_OK(kiv_threadattr_create(&attr, pool));
    kiv_threadattr_detach_set(attr, 1);
    DetachedRun run;
    kiv_thread_t *thread;
    ASSERT_KIV_OK(kiv_thread_create(&thread, attr, detached_body, &run, pool));
    EXPECT_EQ(thread->td, nullptr);
    // With no handle left to wait on, join has to return at once; run.done may still be false at
    // this point.
    EXPECT_KIV_STATUS(KIV_DETACH, kiv_thread_join(nullptr, thread)) << "without waiting";
    EXPECT_KIV_STATUS(KIV_DETACH, kiv_thread_detach(thread));
    // A detached thread cannot be joined, yet it writes to run on this stack. This loop takes the
    // place of the join and must finish before the test returns.
    while (!run.done.load()) {
        kiv_thread_yield();
    }
    // The thread was created detached, so even its own view of the record holds no handle: the
    // marker 1 has been replaced by null.
    EXPECT_EQ(run.td, nullptr);
}

TEST_F(ThreadTest, DetachAfterCreation) {
    DetachedRun run;
    kiv_thread_t *thread;
    ASSERT_KIV_OK(kiv_thread_create(&thread, nullptr, detached_body, &run, pool));
    EXPECT_KIV_OK(kiv_thread_detach(thread));
    EXPECT_EQ(thread->td, nullptr);
    EXPECT_KIV_STATUS(KIV_DETACH, kiv_thread_detach(thread));
    EXPECT_KIV_STATUS(KIV_DETACH, kiv_thread_join(nullptr, thread));
    // The body may look at its record before or after the detach above, so run.td could be either
    // value and is not checked. The wait is still needed because run is on this stack.
    while (!run.done.load()) {
        kiv_thread_yield();
    }
}

TEST_F(ThreadTest, StackSizeIsPassedOn) {
    kiv_threadattr_t *attr;
    ASSERT_KIV_OK(kiv_threadattr_create(&attr, pool));
    kiv_threadattr_stacksize_set(attr, 256 * 1024);
    kiv_thread_t *thread;
    // The thread stores its allocation over the attr variable, so attr no longer points at the
    // attributes once the thread runs and must not be used after this call.
    ASSERT_KIV_OK(kiv_thread_create(&thread, attr, exit_with_42, &attr, pool));
    kiv_status_t retval = 0;
    EXPECT_KIV_OK(kiv_thread_join(&retval, thread));
    EXPECT_EQ(retval, 42);
}

// A thread that cannot be started is reported as a failure, and the pool made
// for it is gone again. A stack of nearly 2 GB cannot be reserved in a 32-bit
// process, so CreateThread fails.
TEST_F(ThreadTest, FailedStartLeavesNothingBehind) {
    kiv_threadattr_t *huge;
    ASSERT_KIV_OK(kiv_threadattr_create(&huge, pool));
    // 0x7FFFFFF0 is 2147483632 bytes, 16 short of 2 GB.
    kiv_threadattr_stacksize_set(huge, 0x7FFFFFF0u);
    kiv_thread_t *thread = nullptr;
    const kiv_status_t rv = kiv_thread_create(&thread, huge, just_return, nullptr, pool);
    // The exact error is left open, as it comes from the system. Since the record is handed back
    // even on failure, a caller must judge by the status and not by whether thread is null.
    EXPECT_NE(rv, KIV_SUCCESS);
    ASSERT_NE(thread, nullptr) << "the partly filled record is handed back";
    EXPECT_EQ(thread->pool, nullptr);
    EXPECT_EQ(thread->td, nullptr);
    EXPECT_EQ(pool->child, nullptr) << "the thread's pool was destroyed";
}

// The run-time's own refusals leave _doserrno at 0; errno then tells why,
// and with neither set the failure is still a failure.
TEST(ThreadStartStatus, FailuresNeverReadAsSuccess) {
    struct Case {
        unsigned long doserrno;
        int err;
        kiv_status_t want;
    };
    // A nonzero first value wins over errno: {8, ENOMEM} gives OS error 8, not KIV_ENOMEM. With 0
    // in first place errno decides, and {0, 0} falls through to KIV_EGENERAL.
    const Case cases[] = {
        {8, ENOMEM, KIV_FROM_OS_ERROR(8)}, {1450, 0, KIV_FROM_OS_ERROR(1450)},
        {0, EAGAIN, KIV_EAGAIN},           {0, EINVAL, KIV_EINVAL},
        {0, ENOMEM, KIV_ENOMEM},           {0, 0, KIV_EGENERAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.doserrno << "/" << c.err);
        EXPECT_KIV_STATUS(c.want, kiv::thread_start_status(c.doserrno, c.err));
    }
}

TEST_F(ThreadTest, NullStartFunctionIsRefused) {
    kiv_thread_t *thread = nullptr;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_thread_create(&thread, nullptr, nullptr, nullptr, pool));
    EXPECT_EQ(pool->child, nullptr) << "no pool was made for it";
}

TEST_F(ThreadTest, NativeHandlesPutAndGet) {
    kiv_os_thread_t h = kiv_os_thread_current();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kiv_os_thread_current(), h) << "made once per thread";
    kiv_os_thread_t other = nullptr;
    // The handle outlives its use by that thread only as a value: it is compared and stored below,
    // never waited on.
    std::thread([&] { other = kiv_os_thread_current(); }).join();
    EXPECT_FALSE(kiv_os_thread_equal(h, other));

    kiv_thread_t *thread = nullptr;
    EXPECT_KIV_STATUS(KIV_ENOPOOL, kiv_os_thread_put(&thread, &h, nullptr));
    EXPECT_EQ(thread, nullptr);
    // With thread still null, put makes a new record from the pool. The later put finds thread set
    // and only replaces the handle in it.
    ASSERT_KIV_OK(kiv_os_thread_put(&thread, &h, pool));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->pool, pool);
    kiv_os_thread_t back = nullptr;
    ASSERT_KIV_OK(kiv_os_thread_get(&back, thread));
    EXPECT_EQ(back, h);
    kiv_thread_t *same = thread;
    ASSERT_KIV_OK(kiv_os_thread_put(&thread, &other, pool));
    EXPECT_EQ(thread, same) << "an existing record is reused";
    ASSERT_KIV_OK(kiv_os_thread_get(&back, thread));
    EXPECT_EQ(back, other);
    EXPECT_KIV_STATUS(KIV_ENOTHREAD, kiv_os_thread_get(&back, nullptr));
}

// ---- user data ----

std::atomic<int> data_cleanups{0};

// The counter is shared by the whole file, so each test that uses this cleanup sets it to 0 first.
kiv_status_t count_cleanup(void *) {
    ++data_cleanups;
    return KIV_SUCCESS;
}

struct DataSeen {
    int value = 7;
    void *got = nullptr;
    // Points at itself to begin with, so a null afterwards shows that the lookup of an unknown key
    // wrote its result.
    void *missing = &missing;
    kiv_status_t set = KIV_EGENERAL, get = KIV_EGENERAL;
};

void *use_thread_data(kiv_thread_t *thread, void *data) {
    auto *seen = static_cast<DataSeen *>(data);
    seen->set = kiv_thread_data_set(&seen->value, "key", count_cleanup, thread);
    seen->get = kiv_thread_data_get(&seen->got, "key", thread);
    kiv_thread_data_get(&seen->missing, "other", thread);
    // The explicit exit is needed: a plain return would leave the thread's pool alive, and the
    // cleanup would not have run by the time the test counts it.
    kiv_thread_exit(thread, KIV_SUCCESS);
    return nullptr;
}

// User data lives in the thread's pool, so its cleanup runs when the thread
// ends through kiv_thread_exit.
TEST_F(ThreadTest, ThreadDataLivesInTheThreadsPool) {
    data_cleanups = 0;
    DataSeen seen;
    kiv_thread_t *thread;
    ASSERT_KIV_OK(kiv_thread_create(&thread, nullptr, use_thread_data, &seen, pool));
    ASSERT_KIV_OK(kiv_thread_join(nullptr, thread));
    EXPECT_KIV_OK(seen.set);
    EXPECT_KIV_OK(seen.get);
    EXPECT_EQ(seen.got, &seen.value);
    EXPECT_EQ(seen.missing, nullptr);
    EXPECT_EQ(data_cleanups.load(), 1);
}

TEST_F(ThreadTest, ThreadKeyDataLivesInTheKeysPool) {
    data_cleanups = 0;
    // A pool of its own lets the test destroy it and see the cleanup run before the fixture's pool
    // goes away.
    kiv_pool_t *key_pool;
    ASSERT_KIV_OK(kiv_pool_create(&key_pool, pool));
    kiv_threadkey_t *key;
    ASSERT_KIV_OK(kiv_threadkey_private_create(&key, nullptr, key_pool));
    int value = 0;
    ASSERT_KIV_OK(kiv_threadkey_data_set(&value, "key", count_cleanup, key));
    void *got = nullptr;
    ASSERT_KIV_OK(kiv_threadkey_data_get(&got, "key", key));
    EXPECT_EQ(got, &value);
    // Asking the pool directly under the same name finds the same pointer, so this data belongs to
    // the pool and not to one thread, unlike the values set with kiv_threadkey_private_set.
    ASSERT_KIV_OK(kiv_pool_userdata_get(&got, "key", key_pool));
    EXPECT_EQ(got, &value) << "the key's pool holds it";
    // The key was made from key_pool, so it is deleted while that pool still exists. The final
    // count of 1 covers both calls together.
    kiv_threadkey_private_delete(key);
    kiv_pool_destroy(key_pool);
    EXPECT_EQ(data_cleanups.load(), 1);
}

// ---- once ----

std::atomic<int> once_calls{0};
std::atomic<bool> once_done{false};

void slow_init() {
    ++once_calls;
    // Hold the late callers at the door long enough that a once-control that
    // lets them through early is caught.
    Sleep(50);
    // Set only after the sleep, so a caller that returns from kiv_thread_once and still reads
    // false was let through too early.
    once_done = true;
}

TEST_F(ThreadTest, OnceRunsExactlyOnceAndLateCallersWait) {
    // Both variables are file-wide and keep their values if the test is repeated in one process.
    once_calls = 0;
    once_done = false;
    kiv_thread_once_t *control;
    ASSERT_KIV_OK(kiv_thread_once_init(&control, pool));
    EXPECT_EQ(control->value, 0);
    constexpr int kCallers = 16;
    std::atomic<int> ready{0};
    std::atomic<int> saw_not_done{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            ++ready;
            // Holds each caller until all 16 have started, so they reach the once-control
            // together. Without this the first could finish slow_init before the others exist, and
            // the waiting would go untested.
            while (ready.load() < kCallers) {
                std::this_thread::yield();
            }
            // The comparison counts as 0 or 1, so failures grows by one for each caller that got
            // an error.
            failures += kiv_thread_once(control, slow_init) != KIV_SUCCESS;
            saw_not_done += !once_done.load();
        });
    }
    for (auto &t : callers) {
        t.join();
    }
    EXPECT_EQ(once_calls.load(), 1);
    EXPECT_EQ(saw_not_done.load(), 0) << "a caller returned before the function had";
    EXPECT_EQ(failures.load(), 0);
    // A call long after the first still succeeds, but the count must stay at 1.
    EXPECT_KIV_OK(kiv_thread_once(control, slow_init));
    EXPECT_EQ(once_calls.load(), 1);
}

// ---- thread-private data ----

TEST_F(ThreadTest, ThreadKeysHoldOneValuePerThread) {
    kiv_threadkey_t *key;
    ASSERT_KIV_OK(kiv_threadkey_private_create(&key, nullptr, pool));
    EXPECT_EQ(key->pool, pool);
    // Points at itself, so the null expected below can only come from the get.
    void *value = &value;
    ASSERT_KIV_OK(kiv_threadkey_private_get(&value, key));
    EXPECT_EQ(value, nullptr) << "never set on this thread";

    int mine = 0, theirs = 0;
    ASSERT_KIV_OK(kiv_threadkey_private_set(&mine, key));
    void *seen_there = &seen_there;
    kiv_status_t get_there = KIV_EGENERAL, got_back = KIV_EGENERAL;
    void *back_there = nullptr;
    // The second thread first reads the slot, then sets and rereads it. It must see null at first
    // although this thread has already stored &mine. The join lets the captured locals be read
    // without atomics.
    std::thread([&] {
        get_there = kiv_threadkey_private_get(&seen_there, key);
        kiv_threadkey_private_set(&theirs, key);
        got_back = kiv_threadkey_private_get(&back_there, key);
    }).join();
    EXPECT_KIV_OK(get_there);
    EXPECT_EQ(seen_there, nullptr);
    EXPECT_KIV_OK(got_back);
    EXPECT_EQ(back_there, &theirs);
    // The other thread's set of &theirs must not have reached this thread's slot.
    ASSERT_KIV_OK(kiv_threadkey_private_get(&value, key));
    EXPECT_EQ(value, &mine);
    ASSERT_KIV_OK(kiv_threadkey_private_set(nullptr, key));
    ASSERT_KIV_OK(kiv_threadkey_private_get(&value, key));
    EXPECT_EQ(value, nullptr) << "a stored null is a value";

    kiv_os_threadkey_t index = 0;
    ASSERT_KIV_OK(kiv_os_threadkey_get(&index, key));
    EXPECT_EQ(index, key->key);
    kiv_threadkey_t *wrapped = nullptr;
    EXPECT_KIV_STATUS(KIV_ENOPOOL, kiv_os_threadkey_put(&wrapped, &index, nullptr));
    // Makes a second record around the same index without allocating a new one. A value set
    // through wrapped is therefore read back through key.
    ASSERT_KIV_OK(kiv_os_threadkey_put(&wrapped, &index, pool));
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->pool, pool);
    EXPECT_EQ(wrapped->key, index);
    ASSERT_KIV_OK(kiv_threadkey_private_set(&mine, wrapped));
    ASSERT_KIV_OK(kiv_threadkey_private_get(&value, key));
    EXPECT_EQ(value, &mine) << "the wrapped index is the same slot";

    // This frees the index that wrapped shares, so wrapped is not deleted separately and must not
    // be used from here on.
    ASSERT_KIV_OK(kiv_threadkey_private_delete(key));
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_INVALID_PARAMETER), kiv_threadkey_private_delete(key))
        << "an index is freed once";
}

// An index the system never hands out: the null value comes with an error,
// which is reported instead of a stored null.
TEST_F(ThreadTest, ThreadKeyErrorsAreFolded) {
    kiv_os_threadkey_t bogus = 0x7FFFFFF0;
    kiv_threadkey_t *key = nullptr;
    // Wrapping does not check the index, so the put succeeds and the error appears at the first
    // get or set.
    ASSERT_KIV_OK(kiv_os_threadkey_put(&key, &bogus, pool));
    void *value = &value;
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_INVALID_PARAMETER), kiv_threadkey_private_get(&value, key));
    // The output is overwritten with null even though the call failed, so only the status tells
    // this apart from a stored null.
    EXPECT_EQ(value, nullptr);
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_INVALID_PARAMETER), kiv_threadkey_private_set(&value, key));
}

}  // namespace
