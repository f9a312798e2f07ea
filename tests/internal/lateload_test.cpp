// The late-loading mechanism, built into this test program from the
// library's sources: lookups by name and ordinal against the system's own
// GetProcAddress, a function the system lacks, and racing first calls.
#include "internal/lateload.h"

#include <atomic>
#include <thread>
#include <vector>

#include "kiv_test.h"

// A function no system has, and one every system has, through the same
// macro as the library's own table.
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, DWORD, WINAPI, KivNoSuchFunction, (DWORD arg), (arg), 0)
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, DWORD, WINAPI, GetCurrentProcessId, (), (), 0)

namespace {

// The reference answer for the tests. LoadLibraryA also loads a library the process does not have
// yet, and the result is null when the library does not export the name.
FARPROC system_lookup(const char *dll, const char *name) {
    return GetProcAddress(LoadLibraryA(dll), name);
}

TEST(LateLoad, ByNameAndByOrdinal) {
    // Addresses are compared, so a lookup that finds some other function fails too. The last
    // argument of 0 selects the lookup by name.
    EXPECT_EQ(kiv::kiv_load_dll_func(KIV_DLL_KERNEL32, "GetCompressedFileSizeW", 0),
              system_lookup("kernel32", "GetCompressedFileSizeW"));
    EXPECT_EQ(kiv::kiv_load_dll_func(KIV_DLL_NTDLL, "NtSetTimerResolution", 0),
              system_lookup("ntdll.dll", "NtSetTimerResolution"));
    // By ordinal the name is not looked at.
    const FARPROC by_ordinal = GetProcAddress(LoadLibraryA("ws2_32"), MAKEINTRESOURCEA(3));
    ASSERT_NE(by_ordinal, nullptr);
    EXPECT_EQ(kiv::kiv_load_dll_func(KIV_DLL_WS2_32, "ignored", 3), by_ordinal);
    EXPECT_EQ(kiv::kiv_load_dll_func(KIV_DLL_KERNEL32, "KivNoSuchFunction", 0), nullptr);
    EXPECT_EQ(kiv::kiv_load_dll_func(KIV_DLL_RPCRT4, "UuidCreate", 0), system_lookup("rpcrt4", "UuidCreate"));
    // The function does exist in kernel32, so a null result can only come from the token. Values
    // outside the known libraries, on either side, must be turned away.
    EXPECT_EQ(kiv::kiv_load_dll_func(static_cast<kiv_dlltoken_e>(7), "GetCurrentProcessId", 0), nullptr);
    EXPECT_EQ(kiv::kiv_load_dll_func(static_cast<kiv_dlltoken_e>(-1), "GetCurrentProcessId", 0), nullptr);
}

TEST(LateLoad, TheTablesFunctionsResolve) {
    // A table entry with its resolver, which returns 1 when the function was found and 0 when not,
    // and the library in which the system is asked for the same name.
    struct Case {
        const char *name;
        int (*resolve)();
        const char *dll;
    };
    const Case cases[] = {
        {"GetCompressedFileSizeA", kiv::kiv_winapi_ld_GetCompressedFileSizeA, "kernel32"},
        {"GetCompressedFileSizeW", kiv::kiv_winapi_ld_GetCompressedFileSizeW, "kernel32"},
        {"ZwQueryInformationFile", kiv::kiv_winapi_ld_ZwQueryInformationFile, "ntdll.dll"},
        {"WSAPoll", kiv::kiv_winapi_ld_WSAPoll, "ws2_32"},
        {"NtDeviceIoControlFile", kiv::kiv_winapi_ld_NtDeviceIoControlFile, "ntdll.dll"},
        {"CreateToolhelp32Snapshot", kiv::kiv_winapi_ld_CreateToolhelp32Snapshot, "kernel32"},
        {"Process32FirstW", kiv::kiv_winapi_ld_Process32FirstW, "kernel32"},
        {"Process32NextW", kiv::kiv_winapi_ld_Process32NextW, "kernel32"},
        {"NtSetTimerResolution", kiv::kiv_winapi_ld_NtSetTimerResolution, "ntdll.dll"},
        {"SetThreadErrorMode", kiv::kiv_winapi_ld_SetThreadErrorMode, "kernel32"},
        {"CommandLineToArgvW", kiv::kiv_winapi_ld_CommandLineToArgvW, "shell32"},
        {"UuidCreate", kiv::kiv_winapi_ld_UuidCreate, "rpcrt4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Whether a function exists depends on the system, so the expected answer is asked for
        // here instead of being written into the table.
        const bool present = system_lookup(c.dll, c.name) != nullptr;
        EXPECT_EQ(c.resolve(), present ? 1 : 0);
    }
    // A stub calls through: the compressed size of this program is its size.
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD high = 0;
    // The size comes in two halves, the low 32 bits as the result and the high 32 bits through the
    // pointer. A file of 4 GiB plus 5 bytes would give low 5 and high 1. For a file that is not
    // compressed, both halves equal its ordinary size.
    const DWORD low = kiv::kiv_winapi_GetCompressedFileSizeW(path, &high);
    WIN32_FILE_ATTRIBUTE_DATA attrs;
    ASSERT_TRUE(GetFileAttributesExW(path, GetFileExInfoStandard, &attrs));
    EXPECT_EQ(low, attrs.nFileSizeLow);
    EXPECT_EQ(high, attrs.nFileSizeHigh);
}

TEST(LateLoad, AMissingFunctionIsLookedForOnce) {
    // The check variable starts at 0 and goes up with a lookup. This test therefore needs to make
    // the first call of the stub in the process.
    EXPECT_EQ(kiv::kiv_winapi_chk_KivNoSuchFunction.load(), 0);
    // Cleared before each call, so that the error checked afterwards must have been set by that
    // call.
    SetLastError(0);
    EXPECT_EQ(kiv::kiv_winapi_KivNoSuchFunction(5), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(kiv::kiv_winapi_chk_KivNoSuchFunction.load(), 1);
    // The second call must fail in the same way from the remembered result, leaving the check
    // variable at 1.
    SetLastError(0);
    EXPECT_EQ(kiv::kiv_winapi_KivNoSuchFunction(5), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(kiv::kiv_winapi_ld_KivNoSuchFunction(), 0);
    EXPECT_EQ(kiv::kiv_winapi_chk_KivNoSuchFunction.load(), 1) << "no second lookup";
}

TEST(LateLoad, AMissingNtFunctionDoesNotReadAsSuccess) {
    // The NT functions report success as 0; a missing one must not.
    EXPECT_NE(kiv::kStatusProcedureNotFound, 0);
    // NT status codes count as success when they are zero or positive as signed numbers, so being
    // different from 0 would not be enough.
    EXPECT_LT(kiv::kStatusProcedureNotFound, 0) << "an NT error status";
}

// A result of 0 is a valid size, so the compressed-size stubs must answer a
// missing function with the functions' own failure value. The lookups are
// put in the state a system without them leaves, then restored.
TEST(LateLoad, AMissingCompressedSizeFunctionDoesNotReadAsASize) {
    // Holds the lookup state of both stubs and puts it back on every way out of the test. The
    // references come first because members are initialized in order and the old values are read
    // through them. Without the restoring, later calls in this process would find the functions
    // missing.
    struct Saved {
        std::atomic<kiv::kiv_winapi_fpt_GetCompressedFileSizeW> &pfn_w;
        std::atomic<int> &chk_w;
        std::atomic<kiv::kiv_winapi_fpt_GetCompressedFileSizeA> &pfn_a;
        std::atomic<int> &chk_a;
        kiv::kiv_winapi_fpt_GetCompressedFileSizeW old_pfn_w = pfn_w.load();
        int old_chk_w = chk_w.load();
        kiv::kiv_winapi_fpt_GetCompressedFileSizeA old_pfn_a = pfn_a.load();
        int old_chk_a = chk_a.load();
        ~Saved() {
            pfn_w.store(old_pfn_w);
            chk_w.store(old_chk_w);
            pfn_a.store(old_pfn_a);
            chk_a.store(old_chk_a);
        }
    } saved{kiv::kiv_winapi_pfn_GetCompressedFileSizeW, kiv::kiv_winapi_chk_GetCompressedFileSizeW,
            kiv::kiv_winapi_pfn_GetCompressedFileSizeA, kiv::kiv_winapi_chk_GetCompressedFileSizeA};
    // A null pointer together with a check value of 1 means "looked for and not found", so the
    // stubs do not search again and find the real functions.
    saved.pfn_w.store(nullptr);
    saved.chk_w.store(1);
    saved.pfn_a.store(nullptr);
    saved.chk_a.store(1);

    DWORD high = 0;
    SetLastError(0);
    const DWORD wide = kiv::kiv_winapi_GetCompressedFileSizeW(L"C:\\", &high);
    // Read at once, since the next SetLastError or stub call replaces it.
    const DWORD wide_error = GetLastError();
    SetLastError(0);
    const DWORD narrow = kiv::kiv_winapi_GetCompressedFileSizeA("C:\\", &high);
    const DWORD narrow_error = GetLastError();
    // INVALID_FILE_SIZE has all 32 bits set, which a caller can tell from an empty file's 0.
    EXPECT_EQ(wide, INVALID_FILE_SIZE);
    EXPECT_EQ(wide_error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(narrow, INVALID_FILE_SIZE);
    EXPECT_EQ(narrow_error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST(LateLoad, RacingFirstCallsAllSucceed) {
    constexpr int kThreads = 16;
    std::atomic<bool> go{false};
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // The threads spin until the flag is set, so that their first calls start as close
            // together as possible. Without it, early threads could finish the lookup before the
            // others exist.
            while (!go.load()) {
            }
            if (kiv::kiv_winapi_GetCurrentProcessId() == ::GetCurrentProcessId()) {
                ++right;
            }
        });
    }
    go = true;
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(right.load(), kThreads) << "a call racing the first lookup failed";
    // Several threads may each do the lookup before one result is visible to all, so more than one
    // is allowed. The variable is read after the joins, when no thread can still change it.
    EXPECT_GE(kiv::kiv_winapi_chk_GetCurrentProcessId.load(), 1);
}

}  // namespace
