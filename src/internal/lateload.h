// Optional system functions, loaded on first use instead of being linked:
// some are missing from older systems or from Wine, and some live in ntdll,
// which has no import library of its own here.
//
// For each function F listed below there is a resolver kiv_winapi_ld_F()
// (1 when F is available), a call stub kiv_winapi_F(same arguments as F), the
// cached address kiv_winapi_pfn_F and the attempt counter kiv_winapi_chk_F.
// A function is looked for once: when it is missing, every later call of
// its stub fails at once with ERROR_INVALID_FUNCTION as the last error.
#pragma once

#include "internal/win.h"

#include <atomic>

#include <tlhelp32.h>
#include <winternl.h>

#include "kiv_win32.h"

namespace kiv {

// Loads the library of the given index on first use (retrying on later calls
// if that fails) and returns the address of the function: by ordinal when
// ordinal is not 0, else by name. Null when either lookup fails. The
// libraries are never freed.
FARPROC kiv_load_dll_func(kiv_dlltoken_e fnLib, const char *fnName, int ordinal) noexcept;

// An NT status for the stub of a missing ntdll function. The NT functions
// report success as 0, so the 0 result that the stubs of the kernel32 and
// Winsock functions use to mean failure would read as success here.
inline constexpr NTSTATUS kStatusProcedureNotFound = static_cast<NTSTATUS>(0xC000007AL);

}  // namespace kiv

// KIV_LATE_DLL_FUNC(library index, result type, calling convention, F,
// parameter list, argument list, result when missing).
//
// The attempt counter is raised only after the lookup has finished and its
// result is stored. A thread that races the first lookup therefore repeats
// it (with the same result) instead of reading "already tried" while the
// address is still being fetched and failing a call of a present function.
#define KIV_LATE_DLL_FUNC(lib, rettype, calltype, fn, args, names, failure)                \
    namespace kiv {                                                                        \
    using kiv_winapi_fpt_##fn = rettype(calltype *) args;                                  \
    inline std::atomic<kiv_winapi_fpt_##fn> kiv_winapi_pfn_##fn{nullptr};                  \
    inline std::atomic<int> kiv_winapi_chk_##fn{0};                                        \
    inline int kiv_winapi_ld_##fn() noexcept {                                             \
        if (kiv_winapi_pfn_##fn.load(std::memory_order_acquire) != nullptr) {              \
            return 1;                                                                      \
        }                                                                                  \
        if (kiv_winapi_chk_##fn.load(std::memory_order_acquire) != 0) {                    \
            return kiv_winapi_pfn_##fn.load(std::memory_order_relaxed) != nullptr ? 1 : 0; \
        }                                                                                  \
        const auto pfn = reinterpret_cast<kiv_winapi_fpt_##fn>(                            \
            reinterpret_cast<void (*)()>(kiv_load_dll_func(lib, #fn, 0)));                 \
        kiv_winapi_pfn_##fn.store(pfn, std::memory_order_release);                         \
        kiv_winapi_chk_##fn.fetch_add(1, std::memory_order_release);                       \
        return pfn != nullptr ? 1 : 0;                                                     \
    }                                                                                      \
    inline rettype kiv_winapi_##fn args noexcept {                                         \
        if (kiv_winapi_ld_##fn()) {                                                        \
            return kiv_winapi_pfn_##fn.load(std::memory_order_relaxed) names;              \
        }                                                                                  \
        SetLastError(ERROR_INVALID_FUNCTION);                                              \
        return failure;                                                                    \
    }                                                                                      \
    }

// A compressed size of 0 is a valid answer; the functions' own failure value
// is INVALID_FILE_SIZE with a non-zero last error, and so is a missing one's.
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, DWORD, WINAPI, GetCompressedFileSizeA,
                  (LPCSTR lpFileName, LPDWORD lpFileSizeHigh), (lpFileName, lpFileSizeHigh),
                  INVALID_FILE_SIZE)
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, DWORD, WINAPI, GetCompressedFileSizeW,
                  (LPCWSTR lpFileName, LPDWORD lpFileSizeHigh), (lpFileName, lpFileSizeHigh),
                  INVALID_FILE_SIZE)
KIV_LATE_DLL_FUNC(KIV_DLL_NTDLL, NTSTATUS, WINAPI, ZwQueryInformationFile,
                  (HANDLE hFile, PIO_STATUS_BLOCK io, PVOID ptr, ULONG len, FILE_INFORMATION_CLASS cls),
                  (hFile, io, ptr, len, cls), kiv::kStatusProcedureNotFound)
// File information without the volume query that GetFileInformationByHandle
// always makes (Vista and later).
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, BOOL, WINAPI, GetFileInformationByHandleEx,
                  (HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size),
                  (hFile, infoClass, info, size), FALSE)
// A positional read with no event and no completion: on a synchronous
// handle it is a plain read at the given offset, where ReadFile with an
// OVERLAPPED record also arranges a completion notice (a round trip to
// the server under Wine).
KIV_LATE_DLL_FUNC(KIV_DLL_NTDLL, NTSTATUS, WINAPI, NtReadFile,
                  (HANDLE hFile, HANDLE event, PVOID apc, PVOID apcContext, PIO_STATUS_BLOCK io, PVOID buffer,
                   ULONG length, PLARGE_INTEGER offset, PULONG key),
                  (hFile, event, apc, apcContext, io, buffer, length, offset, key),
                  kiv::kStatusProcedureNotFound)
KIV_LATE_DLL_FUNC(KIV_DLL_WS2_32, int, WSAAPI, WSAPoll, (LPWSAPOLLFD fdArray, ULONG fds, INT timeout),
                  (fdArray, fds, timeout), 0)
// The socket driver's requests (its poll request serves the completion-port
// pollsets); ntdll has no import library here.
KIV_LATE_DLL_FUNC(KIV_DLL_NTDLL, NTSTATUS, WINAPI, NtDeviceIoControlFile,
                  (HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                   PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength),
                  (FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, IoControlCode, InputBuffer,
                   InputBufferLength, OutputBuffer, OutputBufferLength),
                  kiv::kStatusProcedureNotFound)
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, HANDLE, WINAPI, CreateToolhelp32Snapshot,
                  (DWORD dwFlags, DWORD th32ProcessID), (dwFlags, th32ProcessID), nullptr)
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, BOOL, WINAPI, Process32FirstW, (HANDLE hSnapshot, LPPROCESSENTRY32W lppe),
                  (hSnapshot, lppe), FALSE)
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, BOOL, WINAPI, Process32NextW, (HANDLE hSnapshot, LPPROCESSENTRY32W lppe),
                  (hSnapshot, lppe), FALSE)
KIV_LATE_DLL_FUNC(KIV_DLL_NTDLL, NTSTATUS, WINAPI, NtSetTimerResolution,
                  (ULONG DesiredResolution, BOOLEAN SetResolution, PULONG CurrentResolution),
                  (DesiredResolution, SetResolution, CurrentResolution), kiv::kStatusProcedureNotFound)
// The explicit inherit list of process creation (Vista and later): without
// it a child inherits every inheritable handle of the parent.
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, BOOL, WINAPI, InitializeProcThreadAttributeList,
                  (LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwAttributeCount, DWORD dwFlags,
                   PSIZE_T lpSize),
                  (lpAttributeList, dwAttributeCount, dwFlags, lpSize), FALSE)
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, BOOL, WINAPI, UpdateProcThreadAttribute,
                  (LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags, DWORD_PTR Attribute,
                   PVOID lpValue, SIZE_T cbSize, PVOID lpPreviousValue, PSIZE_T lpReturnSize),
                  (lpAttributeList, dwFlags, Attribute, lpValue, cbSize, lpPreviousValue, lpReturnSize),
                  FALSE)
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, void, WINAPI, DeleteProcThreadAttributeList,
                  (LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList), (lpAttributeList), (void)0)
// Windows 7 and later: the error mode of one thread, where SetErrorMode
// changes it for the whole process.
KIV_LATE_DLL_FUNC(KIV_DLL_KERNEL32, BOOL, WINAPI, SetThreadErrorMode, (DWORD dwNewMode, LPDWORD lpOldMode),
                  (dwNewMode, lpOldMode), FALSE)
// Only kiv_app_initialize splits the command line, and SHELL32 costs a
// process several megabytes once it is loaded: it is loaded by that call.
KIV_LATE_DLL_FUNC(KIV_DLL_SHELL32, LPWSTR *, WINAPI, CommandLineToArgvW, (LPCWSTR lpCmdLine, int *pNumArgs),
                  (lpCmdLine, pNumArgs), nullptr)
// Only kiv_os_uuid_get makes UUIDs; RPCRT4 is loaded by its first call.
// The RPC types are spelled out (RPC_STATUS is a long, RPC_ENTRY is
// WINAPI, UUID is a GUID) so that this header needs no <rpc.h>; a missing
// function answers RPC_S_CALL_FAILED (1726).
KIV_LATE_DLL_FUNC(KIV_DLL_RPCRT4, long, WINAPI, UuidCreate, (GUID * Uuid), (Uuid), 1726L)
