// The records of threads, their attributes, thread keys and once-controls.
// Their layout is fixed; tests read them.
#pragma once

#include <cstddef>

#include "internal/failure.h"
#include "internal/layout.h"
#include "internal/win.h"
#include "kiv_threads.h"
#include "kiv_win32.h"

struct kiv_threadattr_t {
    kiv_pool_t *pool;
    kiv_int32_t detach;    // 1 = create detached
    kiv_size_t stacksize;  // 0 = the system's default
};

struct kiv_thread_t {
    kiv_pool_t *pool;  // the thread's own pool; null after kiv_thread_exit
    kiv_os_thread_t td;
    void *data;
    kiv_thread_start_t func;
    kiv_status_t exitval;
};

struct kiv_threadkey_t {
    kiv_pool_t *pool;
    kiv_os_threadkey_t key;
};

// 0 until the first kiv_thread_once; then running, then done.
struct kiv_thread_once_t {
    volatile LONG value;
};

namespace kiv {

inline constexpr LONG kOnceNotRun = 0;
inline constexpr LONG kOnceRunning = 1;
inline constexpr LONG kOnceDone = 2;

// The status of a failed _beginthreadex from the run-time's _doserrno and
// errno. The run-time sets _doserrno only when CreateThread itself failed; a
// failure it finds on its own (no memory for its bookkeeping, a bad argument)
// leaves _doserrno at 0 and sets only errno. Neither may read as success.
constexpr kiv_status_t thread_start_status(unsigned long doserrno, int err) noexcept {
    return doserrno != 0 ? KIV_FROM_OS_ERROR(doserrno) : errno_failure(err);
}

}  // namespace kiv

static_assert(sizeof(kiv_os_thread_t) == sizeof(HANDLE));
static_assert(sizeof(kiv_os_threadkey_t) == sizeof(DWORD));
KIV_LAYOUT32(sizeof(kiv_threadattr_t) == 12);
KIV_LAYOUT32(sizeof(kiv_thread_t) == 20);
KIV_LAYOUT32(offsetof(kiv_thread_t, exitval) == 16);
KIV_LAYOUT32(sizeof(kiv_threadkey_t) == 8);
KIV_LAYOUT32(sizeof(kiv_thread_once_t) == 4);
