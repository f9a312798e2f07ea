// Thread mutexes: recursive ones on a critical section, non-recursive ones on
// an auto-reset event (which any thread may set, so any thread may unlock).
#include "internal/error.h"
#include "memory/cleanup.h"
#include "threads/thread_mutex_internal.h"

namespace {

// Runs from destroy and from create's failure path as well as through the pool registration; the
// type field records whether the lock object still exists, so a second run on the same record does
// nothing.
kiv_status_t thread_mutex_cleanup(void *data) {
    auto *mutex = static_cast<kiv_thread_mutex_t *>(data);
    switch (mutex->type) {
        case thread_mutex_critical_section:
            mutex->type = thread_mutex_destroyed;
            DeleteCriticalSection(&mutex->section);
            return KIV_SUCCESS;
        case thread_mutex_unnested_event:
            // The type changes only once the handle is closed: after a failed close the record
            // still counts as live and a later run tries again.
            if (!CloseHandle(mutex->handle)) {
                return kiv::os_failure();
            }
            mutex->type = thread_mutex_destroyed;
            return KIV_SUCCESS;
        default: return KIV_SUCCESS;  // already released
    }
}

// Maps a wait result on the event of an unnested mutex.
kiv_status_t event_wait_result(DWORD rv) noexcept {
    switch (rv) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED: return KIV_SUCCESS;
        // Only trylock's zero wait can end here, since lock waits with INFINITE.
        case WAIT_TIMEOUT: return KIV_EBUSY;
        default: return kiv::os_failure();
    }
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_thread_mutex_create(kiv_thread_mutex_t **mutex, unsigned int flags, kiv_pool_t *pool) {
    *mutex = nullptr;
    auto *m = static_cast<kiv_thread_mutex_t *>(kiv_pcalloc(pool, sizeof(kiv_thread_mutex_t)));
    if (m == nullptr) {
        return KIV_ENOMEM;
    }
    m->pool = pool;
    if (flags & KIV_THREAD_MUTEX_UNNESTED) {
        m->type = thread_mutex_unnested_event;
        // Auto-reset (FALSE) and initially signalled (TRUE): signalled means unlocked, and the
        // wait that succeeds resets the event, so one thread at a time gets through.
        m->handle = CreateEventA(nullptr, FALSE, TRUE, nullptr);
        if (m->handle == nullptr) {
            return kiv::os_failure();
        }
    } else {
        m->type = thread_mutex_critical_section;
        InitializeCriticalSection(&m->section);
    }
    if (kiv::cleanup_register(pool, m, thread_mutex_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        thread_mutex_cleanup(m);  // no pool would ever release it
        return KIV_ENOMEM;
    }
    *mutex = m;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_thread_mutex_lock(kiv_thread_mutex_t *mutex) {
    if (mutex->type == thread_mutex_critical_section) {
        // The owning thread may enter again without blocking, but must leave once for each entry.
        EnterCriticalSection(&mutex->section);
        return KIV_SUCCESS;
    }
    // The event has no owner, so a thread that locks twice blocks here until another thread
    // unlocks.
    return event_wait_result(WaitForSingleObject(mutex->handle, INFINITE));
}

KIV_DECLARE(kiv_status_t) kiv_thread_mutex_trylock(kiv_thread_mutex_t *mutex) {
    if (mutex->type == thread_mutex_critical_section) {
        return TryEnterCriticalSection(&mutex->section) ? KIV_SUCCESS : KIV_EBUSY;
    }
    // Returns at once, with KIV_EBUSY even when the caller itself holds the lock; the critical
    // section above would let its owner in again.
    return event_wait_result(WaitForSingleObject(mutex->handle, 0));
}

KIV_DECLARE(kiv_status_t) kiv_thread_mutex_unlock(kiv_thread_mutex_t *mutex) {
    if (mutex->type == thread_mutex_critical_section) {
        LeaveCriticalSection(&mutex->section);
        return KIV_SUCCESS;
    }
    // Setting an event that is already signalled changes nothing, so extra unlocks do not add up
    // to extra locks.
    if (!SetEvent(mutex->handle)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_thread_mutex_destroy(kiv_thread_mutex_t *mutex) {
    // Pool, record and function must match those create registered.
    return kiv_pool_cleanup_run(mutex->pool, mutex, thread_mutex_cleanup);
}

KIV_DECLARE(kiv_pool_t *) kiv_thread_mutex_pool_get(const kiv_thread_mutex_t *mutex) {
    return mutex->pool;
}

}  // extern "C"
