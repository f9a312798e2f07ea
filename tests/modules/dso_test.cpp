// Dynamic loading with libraries built in the tree: symbols called through
// the addresses found, missing names and files reported, dependencies beside
// a library found only for absolute paths, unloading, and wrapped modules.
#include <cstring>

#include <windows.h>

#include <string>
#include <type_traits>

#include "child.h"
#include "kiv_test.h"
#include "win_text.h"

namespace {

using kiv_test::narrow;
using kiv_test::PoolTest;
using kiv_test::program_dir;

// A module handle goes in and out as the system's own type.
static_assert(std::is_same_v<kiv_os_dso_handle_t, HMODULE>);

}  // namespace

// In C (dso_handle_c.c), where a handle of another type would not compile
// there without a cast.
extern "C" kiv_status_t dso_handle_get_from_c(HMODULE *module, kiv_dso_handle_t *dso);
extern "C" kiv_status_t dso_handle_put_from_c(kiv_dso_handle_t **dso, HMODULE module, kiv_pool_t *pool);

namespace {

std::string lib(const wchar_t *name) {
    return narrow(program_dir() + name);
}

bool is_loaded(const wchar_t *name) {
    return GetModuleHandleW(name) != nullptr;
}

class DsoTest : public PoolTest {};

TEST_F(DsoTest, SymbolsOfALoadedLibraryAreCalled) {
    kiv_dso_handle_t *dso = nullptr;
    ASSERT_KIV_OK(kiv_dso_load(&dso, lib(L"dso_test.dll").c_str(), pool));
    kiv_dso_handle_sym_t sym = nullptr;
    ASSERT_KIV_OK(kiv_dso_sym(&sym, dso, "dso_test_add"));
    EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(sym)(3, 4), 7);
    ASSERT_KIV_OK(kiv_dso_sym(&sym, dso, "dso_test_answer"));
    EXPECT_EQ(*static_cast<int *>(sym), 42);

    HMODULE module = nullptr;
    ASSERT_KIV_OK(kiv_os_dso_handle_get(&module, dso));
    EXPECT_EQ(module, GetModuleHandleW(L"dso_test.dll"));
    EXPECT_EQ(sym, reinterpret_cast<void *>(GetProcAddress(module, "dso_test_answer")));
    char text[200];
    EXPECT_STREQ(kiv_dso_error(dso, text, sizeof text), kiv_strerror(KIV_SUCCESS, text + 100, 100));
}

TEST_F(DsoTest, AMissingSymbolIsProcNotFound) {
    kiv_dso_handle_t *dso = nullptr;
    ASSERT_KIV_OK(kiv_dso_load(&dso, lib(L"dso_test.dll").c_str(), pool));
    // A stale error from before the lookup must not stand in for its own.
    SetLastError(ERROR_ACCESS_DENIED);
    kiv_dso_handle_sym_t sym = reinterpret_cast<void *>(1);
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_PROC_NOT_FOUND), kiv_dso_sym(&sym, dso, "no_such_symbol"));
    EXPECT_EQ(sym, nullptr);
}

// dso_test_null is exported at address 0. Windows can look it up without
// giving a reason; a lookup that fails must never read as success with a
// null address.
TEST_F(DsoTest, ASymbolLookupWithoutAReasonIsProcNotFound) {
    kiv_dso_handle_t *dso = nullptr;
    ASSERT_KIV_OK(kiv_dso_load(&dso, lib(L"dso_test.dll").c_str(), pool));
    HMODULE module = nullptr;
    ASSERT_KIV_OK(kiv_os_dso_handle_get(&module, dso));
    SetLastError(0);
    const FARPROC raw = GetProcAddress(module, "dso_test_null");
    if (raw != nullptr) {
        GTEST_SKIP() << "the library was not loaded at its preferred base: the export is not at 0";
    }
    if (GetLastError() != 0) {
        std::printf("note: this system gives error %lu for an export at 0\n", GetLastError());
    }
    SetLastError(0);
    kiv_dso_handle_sym_t sym = reinterpret_cast<void *>(1);
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_PROC_NOT_FOUND), kiv_dso_sym(&sym, dso, "dso_test_null"));
    EXPECT_EQ(sym, nullptr);
}

TEST_F(DsoTest, AFailedLoadKeepsItsReason) {
    const std::string missing = lib(L"no-such-library.dll");
    kiv_dso_handle_t *dso = nullptr;
    const kiv_status_t rv = kiv_dso_load(&dso, missing.c_str(), pool);
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_MOD_NOT_FOUND), rv);
    ASSERT_NE(dso, nullptr) << "a handle is stored for the explanation";
    char text[300];
    char expected[300];
    EXPECT_STREQ(kiv_dso_error(dso, text, sizeof text), kiv_strerror(rv, expected, sizeof expected));
    HMODULE module = reinterpret_cast<HMODULE>(1);
    ASSERT_KIV_OK(kiv_os_dso_handle_get(&module, dso));
    EXPECT_EQ(module, nullptr);

    // The program's own exports are never searched instead.
    kiv_dso_handle_sym_t sym = reinterpret_cast<void *>(1);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_dso_sym(&sym, dso, "main"));
    EXPECT_EQ(sym, nullptr);
    EXPECT_KIV_OK(kiv_dso_unload(dso));

    // Re-pointed at a module the caller has, the handle no longer explains
    // a failure it has left behind.
    ASSERT_KIV_OK(kiv_os_dso_handle_put(&dso, GetModuleHandleW(L"kernel32.dll"), pool));
    EXPECT_STREQ(kiv_dso_error(dso, text, sizeof text), kiv_strerror(KIV_SUCCESS, expected, sizeof expected));

    kiv_dso_handle_t *bad = nullptr;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_dso_load(&bad, "bad\xC3.dll", pool));
    ASSERT_NE(bad, nullptr);
    EXPECT_STREQ(kiv_dso_error(bad, text, sizeof text), kiv_strerror(KIV_EINVAL, expected, sizeof expected));
}

TEST_F(DsoTest, DependenciesBesideAnAbsolutePathAreFound) {
    ASSERT_FALSE(is_loaded(L"dso_dep.dll"));
    kiv_dso_handle_t *dso = nullptr;
    ASSERT_KIV_OK(kiv_dso_load(&dso, lib(L"dso-deps\\dso_user.dll").c_str(), pool));
    kiv_dso_handle_sym_t sym = nullptr;
    ASSERT_KIV_OK(kiv_dso_sym(&sym, dso, "dso_user_value"));
    EXPECT_EQ(reinterpret_cast<int (*)()>(sym)(), 42);
    ASSERT_KIV_OK(kiv_dso_unload(dso));
    EXPECT_FALSE(is_loaded(L"dso_user.dll"));
    EXPECT_FALSE(is_loaded(L"dso_dep.dll"));

    // Forward slashes are separators too.
    std::string slashed = lib(L"dso-deps/dso_user.dll");
    for (char &c : slashed) {
        c = c == '\\' ? '/' : c;
    }
    ASSERT_KIV_OK(kiv_dso_load(&dso, slashed.c_str(), pool));
    ASSERT_KIV_OK(kiv_dso_unload(dso));
}

// The search that starts in the library's own directory is defined for
// absolute paths only; a relative path gets the system's usual search.
TEST_F(DsoTest, ARelativePathGetsTheUsualSearchOnly) {
    wchar_t saved[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(program_dir().c_str()));
    HMODULE usual = LoadLibraryExW(L"dso-deps\\dso_user.dll", nullptr, 0);
    if (usual != nullptr) {
        FreeLibrary(usual);
        SetCurrentDirectoryW(saved);
        GTEST_SKIP() << "this system's usual search finds the dependency beside the library";
    }
    kiv_dso_handle_t *dso = nullptr;
    const kiv_status_t rv = kiv_dso_load(&dso, "dso-deps\\dso_user.dll", pool);
    SetCurrentDirectoryW(saved);
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_MOD_NOT_FOUND), rv);
    EXPECT_FALSE(is_loaded(L"dso_user.dll"));
}

TEST_F(DsoTest, UnloadingTwiceAndWithThePool) {
    kiv_dso_handle_t *dso = nullptr;
    ASSERT_KIV_OK(kiv_dso_load(&dso, lib(L"dso_test.dll").c_str(), pool));
    ASSERT_TRUE(is_loaded(L"dso_test.dll"));
    ASSERT_KIV_OK(kiv_dso_unload(dso));
    EXPECT_FALSE(is_loaded(L"dso_test.dll"));
    EXPECT_KIV_OK(kiv_dso_unload(dso)) << "no module left: nothing to do";

    kiv_pool_t *p2 = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&p2, pool));
    ASSERT_KIV_OK(kiv_dso_load(&dso, lib(L"dso_test.dll").c_str(), p2));
    ASSERT_TRUE(is_loaded(L"dso_test.dll"));
    kiv_pool_destroy(p2);
    EXPECT_FALSE(is_loaded(L"dso_test.dll")) << "the pool's cleanup unloads it";
}

// Message boxes are held back for the loading thread only: another thread
// of the process (one running a user interface, say) keeps the error mode
// the program chose. The library records both modes while it is attached.
TEST_F(DsoTest, LoadingChangesOnlyTheLoadingThreadsErrorMode) {
    ASSERT_FALSE(is_loaded(L"dso_test.dll"));
    const UINT process_before = SetErrorMode(0);
    DWORD thread_before = 0;
    SetThreadErrorMode(0, &thread_before);
    kiv_dso_handle_t *dso = nullptr;
    ASSERT_KIV_OK(kiv_dso_load(&dso, lib(L"dso_test.dll").c_str(), pool));
    void *process_mode = nullptr;
    void *thread_mode = nullptr;
    ASSERT_KIV_OK(kiv_dso_sym(&process_mode, dso, "dso_test_attach_process_mode"));
    ASSERT_KIV_OK(kiv_dso_sym(&thread_mode, dso, "dso_test_attach_thread_mode"));
    EXPECT_EQ(*static_cast<unsigned *>(process_mode), 0u) << "the load changed the whole process's mode";
    EXPECT_EQ(*static_cast<unsigned *>(thread_mode), unsigned{SEM_FAILCRITICALERRORS});
    EXPECT_EQ(GetErrorMode(), 0u);
    EXPECT_EQ(GetThreadErrorMode(), 0u) << "the thread's mode is restored";
    ASSERT_KIV_OK(kiv_dso_unload(dso));
    SetThreadErrorMode(thread_before, nullptr);
    SetErrorMode(process_before);
}

TEST_F(DsoTest, AWrappedModuleStaysTheCallers) {
    HMODULE module = LoadLibraryW((program_dir() + L"dso_test.dll").c_str());
    ASSERT_NE(module, nullptr);
    kiv_pool_t *p2 = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&p2, pool));
    kiv_dso_handle_t *dso = nullptr;
    ASSERT_KIV_OK(kiv_os_dso_handle_put(&dso, module, p2));
    kiv_dso_handle_sym_t sym = nullptr;
    ASSERT_KIV_OK(kiv_dso_sym(&sym, dso, "dso_test_add"));
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(module, "dso_test_add")), sym);
    HMODULE back = nullptr;
    ASSERT_KIV_OK(kiv_os_dso_handle_get(&back, dso));
    EXPECT_EQ(back, module);

    // Whatever *dso holds is never read or written through: an existing
    // handle keeps its module, and a pointer to anything else (here bytes
    // the test can check) is not taken for a handle.
    kiv_dso_handle_t *const first = dso;
    unsigned char stray[64];
    std::memset(stray, 0xA5, sizeof(stray));
    for (kiv_dso_handle_t *given : {first, reinterpret_cast<kiv_dso_handle_t *>(stray)}) {
        dso = given;
        ASSERT_KIV_OK(kiv_os_dso_handle_put(&dso, GetModuleHandleW(L"kernel32.dll"), p2));
        EXPECT_NE(dso, given) << "a new handle every time";
    }
    for (unsigned char b : stray) {
        ASSERT_EQ(b, 0xA5) << "nothing was written through the stray pointer";
    }
    ASSERT_KIV_OK(kiv_os_dso_handle_get(&back, first));
    EXPECT_EQ(back, module) << "the first handle keeps its module";
    ASSERT_KIV_OK(kiv_dso_sym(&sym, dso, "GetCurrentProcessId"));
    EXPECT_EQ(sym, reinterpret_cast<void *>(
                       GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetCurrentProcessId")));
    kiv_dso_handle_t *none = nullptr;
    EXPECT_KIV_STATUS(KIV_ENOPOOL, kiv_os_dso_handle_put(&none, module, nullptr));
    EXPECT_EQ(none, nullptr);
    kiv_pool_destroy(p2);
    EXPECT_TRUE(is_loaded(L"dso_test.dll")) << "no cleanup for a wrapped module";

    dso = nullptr;
    ASSERT_KIV_OK(dso_handle_put_from_c(&dso, module, pool));
    back = nullptr;
    ASSERT_KIV_OK(dso_handle_get_from_c(&back, dso));
    EXPECT_EQ(back, module);
    FreeLibrary(module);
}

}  // namespace
