// Read-write locks from a Windows mutex (the write hold, also taken for an
// instant by each arriving reader), a manual-reset event (signalled when the
// last reader leaves) and an interlocked reader count.
#include "internal/error.h"
#include "internal/handle.h"
#include "internal/win.h"
#include "memory/cleanup.h"
#include "threads/thread_rwlock_internal.h"

namespace {

constexpr kiv_status_t kTimedOut = KIV_FROM_OS_ERROR(WAIT_TIMEOUT);

volatile LONG *reader_count(kiv_thread_rwlock_t *rw) noexcept {
    return reinterpret_cast<volatile LONG *>(&rw->readers);
}

kiv_status_t thread_rwlock_cleanup(void *data) {
    auto *rw = static_cast<kiv_thread_rwlock_t *>(data);
    if (rw->read_event != nullptr) {
        if (!CloseHandle(rw->read_event)) {
            return kiv::os_failure();
        }
        rw->read_event = nullptr;
    }
    if (rw->write_mutex != nullptr) {
        if (!CloseHandle(rw->write_mutex)) {
            return kiv::os_failure();
        }
        rw->write_mutex = nullptr;
    }
    return KIV_SUCCESS;
}

// Waits for the write mutex; abandonment (a holder thread that ended) still
// hands it over.
kiv_status_t take_write_mutex(kiv_thread_rwlock_t *rw, DWORD ms) noexcept {
    switch (WaitForSingleObject(rw->write_mutex, ms)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED: return KIV_SUCCESS;
        case WAIT_TIMEOUT: return kTimedOut;
        default: return kiv::os_failure();
    }
}

// Releases the write mutex on a failure path and reports the failure, or
// the release's own failure if that fails too.
kiv_status_t give_up(kiv_thread_rwlock_t *rw, kiv_status_t why) noexcept {
    if (!ReleaseMutex(rw->write_mutex)) {
        return kiv::os_failure();
    }
    return why;
}

kiv_status_t kiv_thread_rwlock_rdlock_core(kiv_thread_rwlock_t *rw, DWORD ms) noexcept {
    const kiv_status_t rv = take_write_mutex(rw, ms);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // Holding the mutex, no writer holds the lock; the event is reset inside
    // the hold too, so a writer never sees a reset from a reader it already
    // counted.
    InterlockedIncrement(reader_count(rw));
    if (!ResetEvent(rw->read_event)) {
        const kiv_status_t failed = kiv::os_failure();
        InterlockedDecrement(reader_count(rw));
        return give_up(rw, failed);
    }
    if (!ReleaseMutex(rw->write_mutex)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

// ms is INFINITE or 0: the try form never waits for readers to drain.
kiv_status_t kiv_thread_rwlock_wrlock_core(kiv_thread_rwlock_t *rw, DWORD ms) noexcept {
    const kiv_status_t rv = take_write_mutex(rw, ms);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // New readers are now held back; wait for the present ones to drain. The
    // event alone is not proof: a reader that took the count to 0 may set it
    // late, after another reader has registered, so the count is checked
    // again after every wake-up. Resetting before the check keeps a set that
    // follows the last reader's decrement from being lost.
    for (;;) {
        if (InterlockedCompareExchange(reader_count(rw), 0, 0) == 0) {
            return KIV_SUCCESS;
        }
        if (ms == 0) {
            return give_up(rw, kTimedOut);
        }
        if (!ResetEvent(rw->read_event)) {
            return give_up(rw, kiv::os_failure());
        }
        if (InterlockedCompareExchange(reader_count(rw), 0, 0) == 0) {
            return KIV_SUCCESS;
        }
        switch (WaitForSingleObject(rw->read_event, ms)) {
            case WAIT_OBJECT_0: break;
            case WAIT_TIMEOUT: return give_up(rw, kTimedOut);
            default: return give_up(rw, kiv::os_failure());
        }
    }
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_create(kiv_thread_rwlock_t **rwlock, kiv_pool_t *pool) {
    *rwlock = nullptr;
    auto *rw = static_cast<kiv_thread_rwlock_t *>(kiv_pcalloc(pool, sizeof(kiv_thread_rwlock_t)));
    if (rw == nullptr) {
        return KIV_ENOMEM;
    }
    rw->pool = pool;
    // Both handles are held until the lock is complete: a failure closes
    // the first and keeps the second's error.
    kiv::UniqueHandle read_event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!read_event) {
        return kiv::os_failure();
    }
    kiv::UniqueHandle write_mutex(CreateMutexA(nullptr, FALSE, nullptr));
    if (!write_mutex) {
        return kiv::os_failure();
    }
    if (kiv::cleanup_register(pool, rw, thread_rwlock_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        return KIV_ENOMEM;  // no pool would ever close the handles
    }
    rw->read_event = read_event.release();
    rw->write_mutex = write_mutex.release();
    *rwlock = rw;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_rdlock(kiv_thread_rwlock_t *rwlock) {
    return kiv_thread_rwlock_rdlock_core(rwlock, INFINITE);
}

KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_tryrdlock(kiv_thread_rwlock_t *rwlock) {
    return kiv_thread_rwlock_rdlock_core(rwlock, 0);
}

KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_wrlock(kiv_thread_rwlock_t *rwlock) {
    return kiv_thread_rwlock_wrlock_core(rwlock, INFINITE);
}

KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_trywrlock(kiv_thread_rwlock_t *rwlock) {
    return kiv_thread_rwlock_wrlock_core(rwlock, 0);
}

KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_unlock(kiv_thread_rwlock_t *rwlock) {
    if (ReleaseMutex(rwlock->write_mutex)) {
        return KIV_SUCCESS;  // the caller was the writer
    }
    const DWORD err = GetLastError();
    if (err != ERROR_NOT_OWNER) {
        return kiv::failure_from(err);
    }
    // The system refuses the release to a thread that does not own the
    // mutex: the caller is a reader.
    if (InterlockedCompareExchange(reader_count(rwlock), 0, 0) != 0 &&
        InterlockedDecrement(reader_count(rwlock)) == 0) {
        if (!SetEvent(rwlock->read_event)) {
            return kiv::os_failure();
        }
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_destroy(kiv_thread_rwlock_t *rwlock) {
    return kiv_pool_cleanup_run(rwlock->pool, rwlock, thread_rwlock_cleanup);
}

KIV_DECLARE(kiv_pool_t *) kiv_thread_rwlock_pool_get(const kiv_thread_rwlock_t *rwlock) {
    return rwlock->pool;
}

}  // extern "C"
