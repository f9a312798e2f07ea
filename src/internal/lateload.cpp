// Loading optional system functions on first use.
#include "internal/lateload.h"

#include <atomic>

namespace {

constexpr const char *lateDllName[] = {"kernel32", "advapi32",  "mswsock", "ws2_32",
                                       "shell32",  "ntdll.dll", "rpcrt4"};
constexpr int kLateDllCount = sizeof(lateDllName) / sizeof(lateDllName[0]);

// Racing first loads both call LoadLibraryA and store the same module
// handle; the extra reference is harmless, as the libraries are never freed.
std::atomic<HMODULE> lateDllHandle[kLateDllCount];

}  // namespace

namespace kiv {

FARPROC kiv_load_dll_func(kiv_dlltoken_e fnLib, const char *fnName, int ordinal) noexcept {
    const int index = static_cast<int>(fnLib);
    if (index < 0 || index >= kLateDllCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HMODULE module = lateDllHandle[index].load(std::memory_order_acquire);
    if (module == nullptr) {
        module = LoadLibraryA(lateDllName[index]);
        if (module == nullptr) {
            return nullptr;
        }
        lateDllHandle[index].store(module, std::memory_order_release);
    }
    if (ordinal != 0) {
        return GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    }
    return GetProcAddress(module, fnName);
}

}  // namespace kiv
