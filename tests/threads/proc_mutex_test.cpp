// Process mutexes: kernel-object names (checked by opening them through the
// system), ownership by the locking thread, child re-opening, wrapping of
// native handles, cleanup, and a lock shared with a child process.
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/unicode_path.h"
#include "kiv_test.h"
#include "other_thread.h"
#include "win_text.h"

namespace {

using kiv_test::PoolTest;

// Named kernel objects are shared by every process on the Wine prefix, so
// each test uses names of its own.
using kiv_test::unique_name;
using kiv_test::widen;

// True when a mutex of exactly this kernel-object name exists.
bool system_has_mutex(const std::wstring &name) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    if (h == nullptr) {
        return false;
    }
    CloseHandle(h);
    return true;
}

class ProcMutexTest : public PoolTest {
protected:
    template <typename F>
    static kiv_status_t elsewhere(F f) {
        return kiv_test::on_other_thread(f);
    }
};

TEST_F(ProcMutexTest, CreateKeepsTheNameAndReportsTheMechanism) {
    const std::string name = unique_name("names");
    kiv_proc_mutex_t *m = nullptr;
    ASSERT_KIV_OK(kiv_proc_mutex_create(&m, name.c_str(), KIV_LOCK_FCNTL, pool));
    EXPECT_EQ(kiv_proc_mutex_lockfile(m), name.c_str()) << "the very pointer, not a copy";
    EXPECT_STREQ(kiv_proc_mutex_name(m), "win32mutex");
    EXPECT_STREQ(kiv_proc_mutex_defname(), "win32mutex");
    EXPECT_EQ(kiv_proc_mutex_pool_get(m), pool);
    EXPECT_TRUE(system_has_mutex(L"Global\\" + widen(name)));
    EXPECT_FALSE(system_has_mutex(L"Local\\" + widen(name))) << "the global namespace only";
}

// ':' '/' and '\' become '_'; the system is the judge of the name made.
TEST_F(ProcMutexTest, NamesFollowTheKernelObjectRules) {
    const std::string base = unique_name("rules");
    struct Case {
        std::string given;
        std::string object;
    };
    const Case cases[] = {
        {"c:/x/" + base, "c__x_" + base},
        {"d:\\dir\\" + base, "d__dir_" + base},
        {base + "-\xC3\xA9t\xC3\xA9", base + "-\xC3\xA9t\xC3\xA9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        kiv_proc_mutex_t *m = nullptr;
        ASSERT_KIV_OK(kiv_proc_mutex_create(&m, c.given.c_str(), KIV_LOCK_DEFAULT, pool));
        EXPECT_TRUE(system_has_mutex(L"Global\\" + widen(c.object)));
    }
}

// A name longer than a kernel-object name may be keeps its tail, so that
// "Global\" (7 units), the tail and the terminator make 256 units; the tail
// starts on a whole character.
TEST_F(ProcMutexTest, LongNamesKeepTheirTail) {
    const std::string tail = unique_name("tail");
    {
        const std::string name = std::string(300, 'a') + tail;
        const std::string kept = name.substr(name.size() - 248);
        kiv_proc_mutex_t *m = nullptr;
        ASSERT_KIV_OK(kiv_proc_mutex_create(&m, name.c_str(), KIV_LOCK_DEFAULT, pool));
        EXPECT_TRUE(system_has_mutex(L"Global\\" + widen(kept)));
    }
    {
        // Two-byte characters: the cut falls into the middle of one, whose
        // continuation byte is dropped with it.
        std::string name;
        while (name.size() < 300) {
            name += "\xC3\xA9";
        }
        // An odd total length puts the cut on the second byte of a pair.
        std::string suffix = "-" + tail;
        if (suffix.size() % 2 == 0) {
            suffix += "x";
        }
        name += suffix;
        std::string kept = name.substr(name.size() - 248);
        ASSERT_EQ(static_cast<unsigned char>(kept[0]), 0xA9);
        kept.erase(0, 1);
        kiv_proc_mutex_t *m = nullptr;
        ASSERT_KIV_OK(kiv_proc_mutex_create(&m, name.c_str(), KIV_LOCK_DEFAULT, pool));
        EXPECT_TRUE(system_has_mutex(L"Global\\" + widen(kept)));
    }
}

TEST_F(ProcMutexTest, MalformedNameIsRefused) {
    kiv_proc_mutex_t *m = reinterpret_cast<kiv_proc_mutex_t *>(&m);
    kiv_proc_mutex_t *const before = m;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_proc_mutex_create(&m, "bad\xC3(name", KIV_LOCK_DEFAULT, pool));
    EXPECT_EQ(m, before) << "*mutex is not written on failure";
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_proc_mutex_child_init(&m, "bad\xFFname", pool));
}

TEST_F(ProcMutexTest, OwnedByTheLockingThread) {
    kiv_proc_mutex_t *m = nullptr;
    ASSERT_KIV_OK(kiv_proc_mutex_create(&m, nullptr, KIV_LOCK_DEFAULT, pool));
    EXPECT_EQ(kiv_proc_mutex_lockfile(m), nullptr);
    ASSERT_KIV_OK(kiv_proc_mutex_lock(m));
    EXPECT_KIV_OK(kiv_proc_mutex_trylock(m)) << "recursive for its owner";
    EXPECT_KIV_STATUS(KIV_EBUSY, elsewhere([&] { return kiv_proc_mutex_trylock(m); }));
    EXPECT_KIV_STATUS(KIV_TIMEUP, elsewhere([&] { return kiv_proc_mutex_timedlock(m, 20000); }));
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_NOT_OWNER),
                      elsewhere([&] { return kiv_proc_mutex_unlock(m); }));
    EXPECT_EQ(KIV_FROM_OS_ERROR(ERROR_NOT_OWNER), 720288);
    EXPECT_KIV_OK(kiv_proc_mutex_unlock(m));
    EXPECT_KIV_STATUS(KIV_EBUSY, elsewhere([&] { return kiv_proc_mutex_trylock(m); }))
        << "one lock still held";
    EXPECT_KIV_OK(kiv_proc_mutex_unlock(m));
    EXPECT_KIV_OK(elsewhere([&] {
        const kiv_status_t rv = kiv_proc_mutex_timedlock(m, 20000);
        kiv_proc_mutex_unlock(m);
        return rv;
    }));
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_NOT_OWNER), kiv_proc_mutex_unlock(m)) << "not held at all";
}

TEST_F(ProcMutexTest, ChildInitOpensTheSameLock) {
    const std::string name = unique_name("reopen");
    kiv_proc_mutex_t *m = nullptr;
    ASSERT_KIV_OK(kiv_proc_mutex_create(&m, name.c_str(), KIV_LOCK_DEFAULT, pool));

    kiv_proc_mutex_t *unchanged = m;
    EXPECT_KIV_OK(kiv_proc_mutex_child_init(&unchanged, nullptr, pool));
    EXPECT_EQ(unchanged, m) << "no name: nothing changes";

    kiv_proc_mutex_t *opened = m;
    ASSERT_KIV_OK(kiv_proc_mutex_child_init(&opened, name.c_str(), pool));
    EXPECT_NE(opened, m) << "a new record";
    EXPECT_EQ(kiv_proc_mutex_lockfile(opened), name.c_str());
    ASSERT_KIV_OK(kiv_proc_mutex_lock(m));
    EXPECT_KIV_STATUS(KIV_EBUSY, elsewhere([&] { return kiv_proc_mutex_trylock(opened); }));
    EXPECT_KIV_OK(kiv_proc_mutex_unlock(m));

    // A second creation under the same name opens the same object too.
    kiv_proc_mutex_t *again = nullptr;
    ASSERT_KIV_OK(kiv_proc_mutex_create(&again, name.c_str(), KIV_LOCK_DEFAULT, pool));
    ASSERT_KIV_OK(kiv_proc_mutex_lock(again));
    EXPECT_KIV_STATUS(KIV_EBUSY, elsewhere([&] { return kiv_proc_mutex_trylock(m); }));
    EXPECT_KIV_OK(kiv_proc_mutex_unlock(again));

    const std::string missing = unique_name("missing");
    kiv_proc_mutex_t *none = nullptr;
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_FILE_NOT_FOUND),
                      kiv_proc_mutex_child_init(&none, missing.c_str(), pool));
    EXPECT_EQ(none, nullptr);
}

TEST_F(ProcMutexTest, NativeHandlesPutAndGet) {
    HANDLE native = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(native, nullptr);
    kiv_os_proc_mutex_t h = native;
    kiv_proc_mutex_t *m = nullptr;
    EXPECT_KIV_STATUS(KIV_ENOPOOL, kiv_os_proc_mutex_put(&m, &h, nullptr));
    EXPECT_EQ(m, nullptr);
    ASSERT_KIV_OK(kiv_os_proc_mutex_put(&m, &h, pool));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kiv_proc_mutex_pool_get(m), pool);
    EXPECT_EQ(kiv_proc_mutex_lockfile(m), nullptr);
    kiv_os_proc_mutex_t back = nullptr;
    ASSERT_KIV_OK(kiv_os_proc_mutex_get(&back, m));
    EXPECT_EQ(back, native);
    EXPECT_KIV_OK(kiv_proc_mutex_lock(m));
    EXPECT_KIV_OK(kiv_proc_mutex_unlock(m));
    kiv_pool_clear(pool);  // no cleanup registered: the handle stays open
    EXPECT_NE(WaitForSingleObject(native, 0), WAIT_FAILED);
    ReleaseMutex(native);
    CloseHandle(native);
}

TEST_F(ProcMutexTest, DestroyClosesOnce) {
    const std::string name = unique_name("destroy");
    kiv_proc_mutex_t *m = nullptr;
    ASSERT_KIV_OK(kiv_proc_mutex_create(&m, name.c_str(), KIV_LOCK_DEFAULT, pool));
    EXPECT_KIV_OK(kiv_proc_mutex_destroy(m));
    EXPECT_FALSE(system_has_mutex(L"Global\\" + widen(name))) << "the only handle is closed";
    kiv_pool_clear(pool);  // must not close it again
    ASSERT_KIV_OK(kiv_proc_mutex_create(&m, nullptr, KIV_LOCK_DEFAULT, pool));
    EXPECT_KIV_OK(kiv_proc_mutex_cleanup(m));
    EXPECT_KIV_OK(kiv_proc_mutex_cleanup(m)) << "a second call finds nothing to close";
}

// The name builder itself (built into this test program): both prefixes,
// the replaced characters, and null for text that is not UTF-8.
TEST_F(ProcMutexTest, KernelObjectNameBuilder) {
    struct Case {
        const char *name;
        int global;
        const wchar_t *want;  // null: refused
    };
    const Case cases[] = {
        {"c:/x/y", 0, L"Local\\c__x_y"},
        {"c:/x/y", 1, L"Global\\c__x_y"},
        {"a\\b:c/d", 1, L"Global\\a_b_c_d"},
        {"", 0, L"Local\\"},
        {"\xE2\x82\xAC", 0, L"Local\\\u20AC"},
        {"\xF0\x9F\x98\x80", 0, L"Local\\\U0001F600"},
        {"bad\xC3", 0, nullptr},
        {"bad\x80x", 1, nullptr},
    };
    ASSERT_GE(kiv_os_level, static_cast<kiv_uint32_t>(KIV_WIN_2000));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const wchar_t *got = kiv::res_name_from_filename(c.name, c.global, pool);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::wstring(got), std::wstring(c.want));
        }
    }
    // The longest name kept is 256 units with the terminator.
    const std::string long_name(1000, 'n');
    const wchar_t *got = kiv::res_name_from_filename(long_name.c_str(), 0, pool);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::wstring(got), L"Local\\" + std::wstring(249, L'n'));
}

// ---- with a child process ----

// Starts the helper beside this test program; the handle is the child's
// process handle.
HANDLE start_child(const std::string &args) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n == MAX_PATH) {
        return nullptr;
    }
    std::wstring exe(path, n);
    exe.erase(exe.find_last_of(L"\\/") + 1);
    exe += L"proc_mutex_child.exe";
    std::wstring line = L"\"" + exe + L"\" " + widen(args);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return nullptr;
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// The child's exit code, or -1 when it does not end within a generous bound.
long child_result(HANDLE child) {
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(child, 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(child, &code)) {
        TerminateProcess(child, 99);
        code = static_cast<DWORD>(-1);
    }
    CloseHandle(child);
    return static_cast<long>(code);
}

TEST_F(ProcMutexTest, ParentHoldBlocksChildUntilUnlock) {
    const std::string name = unique_name("shared");
    const std::string ready_name = unique_name("ready");
    kiv_proc_mutex_t *m = nullptr;
    ASSERT_KIV_OK(kiv_proc_mutex_create(&m, name.c_str(), KIV_LOCK_DEFAULT, pool));
    ASSERT_KIV_OK(kiv_proc_mutex_lock(m));

    HANDLE child = start_child("trylock " + name);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child_result(child), 0) << "the child's try must find the lock held";

    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, ready_name.c_str());
    ASSERT_NE(ready, nullptr);
    child = start_child("lock " + name + " " + ready_name);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
    // Whatever the child has reached by now, it cannot have the lock.
    EXPECT_EQ(WaitForSingleObject(child, 200), WAIT_TIMEOUT) << "the child got past a held lock";
    ASSERT_KIV_OK(kiv_proc_mutex_unlock(m));
    EXPECT_EQ(child_result(child), 0) << "the child locks once the parent lets go";
    CloseHandle(ready);
}

TEST_F(ProcMutexTest, HolderThatEndsHandsTheLockOn) {
    const std::string name = unique_name("abandoned");
    kiv_proc_mutex_t *m = nullptr;
    ASSERT_KIV_OK(kiv_proc_mutex_create(&m, name.c_str(), KIV_LOCK_DEFAULT, pool));
    HANDLE child = start_child("hold " + name);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child_result(child), 0);
    EXPECT_KIV_OK(kiv_proc_mutex_trylock(m)) << "abandoned counts as acquired";
    EXPECT_KIV_OK(kiv_proc_mutex_unlock(m));
}

}  // namespace
