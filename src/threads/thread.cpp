// Threads on the C run-time's _beginthreadex, each with a pool of its own,
// and one-time initialisation.
#include <errno.h>
#include <process.h>
#include <stdlib.h>

#include <cstdint>

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/os_put.h"
#include "internal/startup.h"
#include "threads/thread_internal.h"

namespace {

unsigned __stdcall dummy_worker(void *opaque) {
    auto *thd = static_cast<kiv_thread_t *>(opaque);
    // The creator filled the whole record, td included, before it let this
    // thread run. The handle is not put in the thread-local slot: a detach
    // closes it while the thread runs on, and the slot would keep a dead
    // handle. kiv_os_thread_current makes the thread a handle of its own.
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(thd->func(thd, thd->data)));
}

void wait_for_once(kiv_thread_once_t *control) noexcept {
    // The first caller normally finishes quickly: spin briefly, yielding,
    // then sleep between looks.
    for (unsigned spins = 0;
         InterlockedCompareExchange(&control->value, kiv::kOnceDone, kiv::kOnceDone) != kiv::kOnceDone;
         ++spins) {
        if (spins < 64) {
            SwitchToThread();
        } else {
            Sleep(1);
        }
    }
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_threadattr_create(kiv_threadattr_t **new_attr, kiv_pool_t *pool) {
    auto *attr = static_cast<kiv_threadattr_t *>(kiv_pcalloc(pool, sizeof(kiv_threadattr_t)));
    *new_attr = attr;
    if (attr == nullptr) {
        return KIV_ENOMEM;
    }
    attr->pool = pool;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_threadattr_detach_set(kiv_threadattr_t *attr, kiv_int32_t on) {
    attr->detach = on;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_threadattr_detach_get(kiv_threadattr_t *attr) {
    return attr->detach == 1 ? KIV_DETACH : KIV_NOTDETACH;
}

KIV_DECLARE(kiv_status_t) kiv_threadattr_stacksize_set(kiv_threadattr_t *attr, kiv_size_t stacksize) {
    attr->stacksize = stacksize;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_threadattr_guardsize_set(kiv_threadattr_t *, kiv_size_t) {
    return KIV_ENOTIMPL;
}

KIV_DECLARE(kiv_status_t)
kiv_thread_create(kiv_thread_t **new_thread, kiv_threadattr_t *attr, kiv_thread_start_t func, void *data,
                  kiv_pool_t *pool) {
    // The thread would call a null start function first thing and crash far
    // from the caller; refuse it here.
    if (func == nullptr) {
        return KIV_EINVAL;
    }
    auto *thd = static_cast<kiv_thread_t *>(kiv_pcalloc(pool, sizeof(kiv_thread_t)));
    *new_thread = thd;
    if (thd == nullptr) {
        return KIV_ENOMEM;
    }
    thd->data = data;
    thd->func = func;
    thd->td = nullptr;
    const kiv_status_t rv = kiv_pool_create_ex(&thd->pool, pool, nullptr, nullptr);
    if (rv != KIV_SUCCESS) {
        return rv;
    }

    // Created suspended, so that td is in the record before the thread can
    // look at it (through kiv_os_thread_get, say).
    errno = 0;
    _doserrno = 0;
    unsigned tid;
    const auto started = _beginthreadex(nullptr, attr != nullptr ? attr->stacksize : 0, dummy_worker, thd,
                                        CREATE_SUSPENDED, &tid);
    if (started == 0) {
        const kiv_status_t failed = kiv::thread_start_status(_doserrno, errno);
        kiv_pool_destroy(thd->pool);
        thd->pool = nullptr;
        return failed;
    }
    // Held until the thread runs: a failure closes it, and so does a detached
    // start, whose record never keeps the handle.
    kiv::UniqueHandle handle(reinterpret_cast<HANDLE>(started));
    const bool detached = attr != nullptr && attr->detach == 1;
    if (!detached) {
        thd->td = handle.get();
    }
    if (ResumeThread(handle.get()) == static_cast<DWORD>(-1)) {
        // The thread never ran a single instruction of its own.
        const kiv_status_t failed = kiv::os_failure();
        TerminateThread(handle.get(), 0);
        thd->td = nullptr;
        kiv_pool_destroy(thd->pool);
        thd->pool = nullptr;
        return failed;
    }
    if (!detached) {
        handle.release();  // the record owns it: join or detach closes it
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(void) kiv_thread_exit(kiv_thread_t *thread, kiv_status_t retval) {
    thread->exitval = retval;
    kiv_pool_destroy(thread->pool);
    thread->pool = nullptr;
    _endthreadex(0);
}

KIV_DECLARE(kiv_status_t) kiv_thread_join(kiv_status_t *retval, kiv_thread_t *thread) {
    if (thread->td == nullptr) {
        return KIV_DETACH;
    }
    kiv_status_t rv;
    if (WaitForSingleObject(thread->td, INFINITE) == WAIT_OBJECT_0) {
        // A null pool means the thread went through kiv_thread_exit and left
        // its status; a start function that simply returned left none.
        if (thread->pool == nullptr) {
            if (retval != nullptr) {
                *retval = thread->exitval;
            }
            rv = KIV_SUCCESS;
        } else {
            rv = KIV_INCOMPLETE;
        }
    } else {
        rv = kiv::os_failure();
    }
    CloseHandle(thread->td);
    thread->td = nullptr;
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_thread_detach(kiv_thread_t *thread) {
    if (thread->td == nullptr) {
        return KIV_DETACH;
    }
    if (!CloseHandle(thread->td)) {
        return kiv::os_failure();
    }
    thread->td = nullptr;
    return KIV_SUCCESS;
}

KIV_DECLARE(void) kiv_thread_yield(void) {
    if (kiv_os_level >= KIV_WIN_NT) {
        SwitchToThread();
    }
}

KIV_DECLARE(kiv_status_t) kiv_thread_data_get(void **data, const char *key, kiv_thread_t *thread) {
    return kiv_pool_userdata_get(data, key, thread->pool);
}

KIV_DECLARE(kiv_status_t)
kiv_thread_data_set(void *data, const char *key, kiv_status_t (*cleanup)(void *), kiv_thread_t *thread) {
    return kiv_pool_userdata_set(data, key, cleanup, thread->pool);
}

KIV_DECLARE(kiv_pool_t *) kiv_thread_pool_get(const kiv_thread_t *thread) {
    return thread->pool;
}

KIV_DECLARE(kiv_os_thread_t) kiv_os_thread_current(void) {
    // Without kiv_initialize there is no slot, and a handle made now could
    // not be found again: each call would make another.
    const DWORD slot = kiv::tls_kiv_thread;
    if (slot == TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    HANDLE h = TlsGetValue(slot);
    if (h != nullptr) {
        return h;
    }
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    TlsSetValue(slot, h);
    return h;
}

KIV_DECLARE(int) kiv_os_thread_equal(kiv_os_thread_t tid1, kiv_os_thread_t tid2) {
    return tid1 == tid2;
}

KIV_DECLARE(kiv_status_t) kiv_os_thread_get(kiv_os_thread_t *thethd, kiv_thread_t *thread) {
    if (thread == nullptr) {
        return KIV_ENOTHREAD;
    }
    *thethd = thread->td;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_os_thread_put(kiv_thread_t **thread, kiv_os_thread_t *thethd, kiv_pool_t *pool) {
    return kiv::os_put<&kiv_thread_t::td>(thread, thethd, pool);
}

KIV_DECLARE(kiv_status_t) kiv_thread_once_init(kiv_thread_once_t **control, kiv_pool_t *pool) {
    *control = static_cast<kiv_thread_once_t *>(kiv_pcalloc(pool, sizeof(kiv_thread_once_t)));
    return *control != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
}

KIV_DECLARE(kiv_status_t) kiv_thread_once(kiv_thread_once_t *control, void (*func)(void)) {
    // Three states instead of a flag exchanged once: callers that lose the
    // race must not return while the winner is still inside func.
    const LONG seen = InterlockedCompareExchange(&control->value, kiv::kOnceRunning, kiv::kOnceNotRun);
    if (seen == kiv::kOnceNotRun) {
        func();
        InterlockedExchange(&control->value, kiv::kOnceDone);
    } else if (seen != kiv::kOnceDone) {
        wait_for_once(control);
    }
    return KIV_SUCCESS;
}

}  // extern "C"
