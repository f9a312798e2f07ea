// The debug trace: lines appended to a per-process file on request.
#include "internal/win.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kiv_win32.h"

namespace {

LONG ctr = 0;
HANDLE fh = nullptr;
CRITICAL_SECTION cs;
INIT_ONCE log_once = INIT_ONCE_STATIC_INIT;

// The file and its lock are made exactly once, even when the first calls
// race: each racer would otherwise create (and truncate) the file and
// initialise the critical section while another is already using it.
BOOL CALLBACK open_log(PINIT_ONCE, PVOID, PVOID *) {
    char name[MAX_PATH + 16];
    DWORD n = GetModuleFileNameA(nullptr, name, 250);
    if (n >= 250) {
        n = 249;
    }
    std::snprintf(name + n, sizeof(name) - n, ".%lu", GetCurrentProcessId());
    fh = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    InitializeCriticalSection(&cs);
    return TRUE;
}

// Lines are formatted on the caller's stack, one buffer per thread. A line
// too long for it is cut and still ends with a newline, so the file stays
// one record per line.
constexpr int kLineSize = 1024;

void write_line(char *line, int len) noexcept {
    if (len < 0) {
        return;
    }
    if (len >= kLineSize) {
        len = kLineSize - 1;
        line[len - 1] = '\n';
    }
    DWORD written;
    WriteFile(fh, line, static_cast<DWORD>(len), &written, nullptr);
}

}  // namespace

extern "C" {

KIV_DECLARE_NONSTD(HANDLE) kiv_dbg_log(const char *fn, HANDLE ha, const char *fl, int ln, int nh, ...) {
    const LONG seq = InterlockedIncrement(&ctr);
    InitOnceExecuteOnce(&log_once, open_log, nullptr, nullptr);
    const DWORD tid = GetCurrentThreadId();
    char line[kLineSize];

    if (nh <= 0) {
        const int len =
            std::snprintf(line, sizeof(line), "%p %08lx %08lx %s() %s:%d\n", static_cast<void *>(ha),
                          static_cast<unsigned long>(seq), tid, fn, fl, ln);
        EnterCriticalSection(&cs);
        write_line(line, len);
        LeaveCriticalSection(&cs);
        return ha;
    }

    // With pairs, ha is the result of a wait on the handle array.
    const auto wait_result = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(ha));
    va_list ap;
    va_start(ap, nh);
    EnterCriticalSection(&cs);
    for (int i = 0; i < nh; ++i) {
        HANDLE *hv = va_arg(ap, HANDLE *);
        const char *dsc = va_arg(ap, const char *);
        if (std::strcmp(dsc, "Signaled") == 0) {
            if (wait_result < WAIT_ABANDONED_0) {
                hv += wait_result;
            } else if (wait_result < WAIT_ABANDONED_0 + 64) {
                hv += wait_result - WAIT_ABANDONED_0;
                dsc = "Abandoned";
            } else if (wait_result == WAIT_TIMEOUT) {
                dsc = "Timed Out";
            }
        }
        const int len =
            std::snprintf(line, sizeof(line), "%p %08lx %08lx %s(%s) %s:%d\n", static_cast<void *>(*hv),
                          static_cast<unsigned long>(seq), tid, fn, dsc, fl, ln);
        write_line(line, len);
    }
    LeaveCriticalSection(&cs);
    va_end(ap);
    return ha;
}

}  // extern "C"
