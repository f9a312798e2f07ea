// The other-child registry and the children noted on pools, with real
// children that hang until something ends them.
#include <windows.h>

#include <string>
#include <vector>

#include "kiv_test.h"
#include "proc_support.h"

namespace {

using kiv_test::PoolTest;
using proc_test::start_child;

// One recorded callback invocation. The equality operator lets a test compare the whole call list
// at once, so an extra, missing or reordered call fails as surely as a wrong value; data is
// compared by address, not by what it points to.
struct Call {
    int reason;
    void *data;
    int status;
    bool operator==(const Call &o) const {
        return reason == o.reason && data == o.data && status == o.status;
    }
};
// Global because the callback is a plain function whose data pointer is itself under test; SetUp
// empties it so that counts start at zero in each test.
std::vector<Call> calls;

void maintenance(int reason, void *data, int status) {
    calls.push_back({reason, data, status});
}

// A second handle on a child, which outlives the record's own handle when
// the child is reaped, so that its end can still be looked at.
class Watch {
public:
    // Must be built while proc.handle is still open: reaping sets that field to null, and then
    // there is nothing left to duplicate.
    explicit Watch(const kiv_proc_t &proc) {
        DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(proc.handle), GetCurrentProcess(), &h_, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
    }
    ~Watch() { CloseHandle(h_); }
    // A copy would hold the same handle value, and both destructors would close it.
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    // A zero timeout polls: the answer is immediate and a running child gives false.
    bool ended() const { return WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }
    void wait() const { WaitForSingleObject(h_, INFINITE); }
    // Meaningful only once the child has ended; before that Windows gives STILL_ACTIVE (259).
    DWORD code() const {
        DWORD c = 0;
        GetExitCodeProcess(h_, &c);
        return c;
    }
    void kill() const { TerminateProcess(h_, 1); }

private:
    HANDLE h_ = nullptr;
};

class OtherChildTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        calls.clear();
    }
    void hang(kiv_proc_t *proc) {
        ASSERT_KIV_OK(start_child(proc, {"hang"}, KIV_NO_PIPE, KIV_NO_PIPE, KIV_NO_PIPE, pool));
    }
};

TEST_F(OtherChildTest, RefreshReportsRunningThenDeathOnce) {
    kiv_proc_t proc;
    hang(&proc);
    Watch watch(proc);
    int tag = 0;
    kiv_proc_other_child_register(&proc, maintenance, &tag, nullptr, pool);

    // For a running child the caller's reason, here 7, goes through to the callback unchanged,
    // with status -1 because there is no exit code yet.
    kiv_proc_other_child_refresh_all(7);
    ASSERT_EQ(calls, (std::vector<Call>{{7, &tag, -1}}));

    ASSERT_KIV_OK(kiv_proc_kill(&proc, 5));
    // Termination completes asynchronously. Without this wait the refresh could still find the
    // child running and report 7 again instead of the death.
    watch.wait();
    kiv_proc_other_child_refresh_all(7);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], (Call{KIV_OC_REASON_DEATH, &tag, 5}));
    // Reporting the death also reaped the child through the registered record.
    EXPECT_EQ(proc.handle, nullptr);

    kiv_proc_other_child_refresh_all(7);
    EXPECT_EQ(calls.size(), 2u) << "death is reported once";
    // An ended registration is still listed: the pool's cleanup ends it.
    kiv_pool_clear(pool);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], (Call{KIV_OC_REASON_UNREGISTER, &tag, -1}));
}

TEST_F(OtherChildTest, UnregisterEndsTheNewestRegistrationOfItsData) {
    kiv_proc_t a, b;
    hang(&a);
    hang(&b);
    Watch wa(a), wb(b);
    int tag = 0;
    kiv_proc_other_child_register(&a, maintenance, &tag, nullptr, pool);
    kiv_proc_other_child_register(&b, maintenance, &tag, nullptr, pool);
    // Both registrations carry &tag, so the data alone is ambiguous; the alerts below show that
    // b's, the later one, was taken.
    kiv_proc_other_child_unregister(&tag);
    ASSERT_EQ(calls, (std::vector<Call>{{KIV_OC_REASON_UNREGISTER, &tag, -1}}));
    // Only a's registration is left: an alert for b finds nothing.
    EXPECT_KIV_STATUS(KIV_EPROC_UNKNOWN, kiv_proc_other_child_alert(&b, 9, 42));
    EXPECT_KIV_OK(kiv_proc_other_child_alert(&a, 9, 42));
    EXPECT_EQ(calls.back(), (Call{9, &tag, 42}));
    EXPECT_KIV_STATUS(KIV_EPROC_UNKNOWN, kiv_proc_other_child_alert(&a, 9, 42)) << "reported once";
    int other = 0;
    kiv_proc_other_child_unregister(&other);  // unknown data: nothing
    // The two calls so far are the unregister of b and the alert for a; neither the repeated alert
    // nor the unknown data added one.
    EXPECT_EQ(calls.size(), 2u);
    // The alert reported a's registration but left it listed, so the clear makes the third call.
    kiv_pool_clear(pool);
    EXPECT_EQ(calls.back(), (Call{KIV_OC_REASON_UNREGISTER, &tag, -1}));
    EXPECT_EQ(calls.size(), 3u);
    // Nothing above ended either child, and both hang until killed.
    wa.kill();
    wb.kill();
}

TEST_F(OtherChildTest, RefreshOfAReapedChildReportsItLost) {
    kiv_proc_t proc;
    hang(&proc);
    int tag = 0;
    kiv_proc_other_child_register(&proc, maintenance, &tag, nullptr, pool);
    ASSERT_KIV_OK(kiv_proc_kill(&proc, 1));
    // Reaping through the record behind the registry's back takes the exit code away, so the
    // refresh below reports a loss with -1, not a death with 1.
    EXPECT_KIV_STATUS(KIV_CHILD_DONE, kiv_proc_wait(&proc, nullptr, nullptr, KIV_WAIT));
    kiv_proc_other_child_refresh_all(2);
    ASSERT_EQ(calls, (std::vector<Call>{{KIV_OC_REASON_LOST, &tag, -1}}));
    kiv_proc_other_child_unregister(&tag);
    EXPECT_EQ(calls.back(), (Call{KIV_OC_REASON_UNREGISTER, &tag, -1}));
}

// The children noted on a pool, by how they are to be ended.
TEST_F(OtherChildTest, PoolDestructionKillsAndReapsNotedChildren) {
    struct NoteCase {
        const char *name;
        int how;
        bool killed;
    } cases[] = {
        {"always", KIV_KILL_ALWAYS, true},
        {"after a timeout: at once here", KIV_KILL_AFTER_TIMEOUT, true},
        {"another value acts as always", 3, true},
        {"never", KIV_KILL_NEVER, false},
    };
    for (const NoteCase &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_pool_t *sub;
        // The child is started from the fixture's pool and noted on this one, so destroying sub
        // exercises the note alone.
        ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
        kiv_proc_t proc;
        hang(&proc);
        Watch watch(proc);
        kiv_pool_note_subprocess(sub, &proc, static_cast<kiv_kill_conditions_e>(c.how));
        kiv_pool_destroy(sub);
        if (c.killed) {
            EXPECT_TRUE(watch.ended());
            // 9 is the code the pool's kill leaves, distinct from the 1 used by this file's own
            // kills.
            EXPECT_EQ(watch.code(), 9u);
            EXPECT_EQ(proc.handle, nullptr) << "reaped";
        } else {
            // With this condition the pool neither kills nor waits, so the record stays usable and
            // the test has to end the child itself.
            EXPECT_FALSE(watch.ended());
            EXPECT_NE(proc.handle, nullptr);
            ASSERT_KIV_OK(kiv_proc_kill(&proc, 1));
            EXPECT_KIV_STATUS(KIV_CHILD_DONE, kiv_proc_wait(&proc, nullptr, nullptr, KIV_WAIT));
        }
    }
}

TEST_F(OtherChildTest, EndedNotedChildIsOnlyReaped) {
    kiv_proc_t proc;
    ASSERT_KIV_OK(start_child(&proc, {"exit", "3"}, KIV_NO_PIPE, KIV_NO_PIPE, KIV_NO_PIPE, pool));
    Watch watch(proc);
    // Waiting on the duplicate leaves the record unreaped, so the clear meets a child that has
    // ended but whose handle is still open.
    watch.wait();
    kiv_pool_t *sub;
    ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
    kiv_pool_note_subprocess(sub, &proc, KIV_KILL_ALWAYS);
    kiv_pool_clear(sub);
    // A kill by the pool would have shown 9, as in the test above.
    EXPECT_EQ(watch.code(), 3u) << "not killed";
    EXPECT_EQ(proc.handle, nullptr);
    // The note went with the clear: nothing happens a second time.
    kiv_pool_destroy(sub);
}

// A process handle of the caller's, wrapped: waiting and killing work on it,
// and the pool never closes it.
TEST_F(OtherChildTest, NativeHandlesWrapAndComeBack) {
    kiv_proc_t child;
    hang(&child);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(child.handle), GetCurrentProcess(),
                                &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    kiv_proc_t *wrapped = nullptr;
    EXPECT_KIV_STATUS(KIV_ENOPOOL, kiv_os_proc_put(&wrapped, &dup, nullptr));
    ASSERT_KIV_OK(kiv_os_proc_put(&wrapped, &dup, pool));
    ASSERT_NE(wrapped, nullptr);
    // Only a handle was passed in, so the id had to be found from it.
    EXPECT_EQ(wrapped->pid, child.pid);
    kiv_os_proc_t back = nullptr;
    ASSERT_KIV_OK(kiv_os_proc_get(&back, wrapped));
    EXPECT_EQ(back, dup);
    EXPECT_KIV_STATUS(KIV_ENOPROC, kiv_os_proc_get(&back, nullptr));
    EXPECT_KIV_STATUS(KIV_CHILD_NOTDONE, kiv_proc_wait(wrapped, nullptr, nullptr, KIV_NOWAIT));
    ASSERT_KIV_OK(kiv_proc_kill(wrapped, 6));
    int code = 0;
    EXPECT_KIV_STATUS(KIV_CHILD_DONE, kiv_proc_wait(wrapped, &code, nullptr, KIV_WAIT));
    EXPECT_EQ(code, 6);
    // The original record has its own handle to the same process, so reaping through the wrapper
    // does not use up its wait.
    EXPECT_KIV_STATUS(KIV_CHILD_DONE, kiv_proc_wait(&child, &code, nullptr, KIV_WAIT));
}

}  // namespace
