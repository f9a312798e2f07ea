// Process mutexes on named Windows mutexes. The system object is recursive
// for its owning thread and refuses a release by any other thread.
#include <cstddef>
#include <utility>

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/layout.h"
#include "internal/os_put.h"
#include "internal/unicode_path.h"
#include "internal/wait_time.h"
#include "internal/win.h"
#include "kiv_proc_mutex.h"
#include "kiv_win32.h"
#include "memory/cleanup.h"

struct kiv_proc_mutex_t {
    kiv_pool_t *pool;
    HANDLE handle;
    const char *fname;  // the caller's text itself; null when unnamed or wrapped
};

KIV_LAYOUT32(sizeof(kiv_proc_mutex_t) == 12);
static_assert(offsetof(kiv_proc_mutex_t, fname) == 2 * sizeof(void *));

namespace {

constexpr char kMechanismName[] = "win32mutex";

kiv_status_t proc_mutex_cleanup(void *data) {
    auto *mutex = static_cast<kiv_proc_mutex_t *>(data);
    if (mutex->handle != nullptr) {
        if (!CloseHandle(mutex->handle)) {
            return kiv::os_failure();
        }
        mutex->handle = nullptr;
    }
    return KIV_SUCCESS;
}

// Takes over the handle once the record exists; without memory the handle
// closes on the way out.
kiv_status_t new_record(kiv_proc_mutex_t **mutex, kiv::UniqueHandle handle, const char *fname,
                        kiv_pool_t *pool) {
    auto *m = static_cast<kiv_proc_mutex_t *>(kiv_palloc(pool, sizeof(kiv_proc_mutex_t)));
    if (m == nullptr) {
        return KIV_ENOMEM;
    }
    m->pool = pool;
    m->fname = fname;
    if (kiv::cleanup_register(pool, m, proc_mutex_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        return KIV_ENOMEM;  // the handle closes on the way out
    }
    m->handle = handle.release();
    *mutex = m;
    return KIV_SUCCESS;
}

// Abandonment (a holder that ended without unlocking) hands the mutex over
// and counts as acquired.
kiv_status_t wait_result(DWORD rv, kiv_status_t timed_out) noexcept {
    switch (rv) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED: return KIV_SUCCESS;
        case WAIT_TIMEOUT: return timed_out;
        default: return kiv::os_failure();
    }
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_proc_mutex_create(kiv_proc_mutex_t **mutex, const char *fname, kiv_lockmech_e, kiv_pool_t *pool) {
    const wchar_t *name = nullptr;
    if (fname != nullptr) {
        // A name that cannot be converted must not quietly become an unnamed
        // mutex that no other process can find.
        name = kiv::res_name_from_filename(fname, 1, pool);
        if (name == nullptr) {
            return KIV_EINVAL;
        }
    }
    // An existing mutex of that name is opened instead, without error.
    kiv::UniqueHandle handle(CreateMutexW(nullptr, FALSE, name));
    if (!handle) {
        return kiv::os_failure();
    }
    return new_record(mutex, std::move(handle), fname, pool);
}

KIV_DECLARE(kiv_status_t)
kiv_proc_mutex_child_init(kiv_proc_mutex_t **mutex, const char *fname, kiv_pool_t *pool) {
    if (fname == nullptr) {
        return KIV_SUCCESS;
    }
    const wchar_t *name = kiv::res_name_from_filename(fname, 1, pool);
    if (name == nullptr) {
        return KIV_EINVAL;
    }
    kiv::UniqueHandle handle(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name));
    if (!handle) {
        return kiv::os_failure();
    }
    return new_record(mutex, std::move(handle), fname, pool);
}

KIV_DECLARE(kiv_status_t) kiv_proc_mutex_lock(kiv_proc_mutex_t *mutex) {
    // An infinite wait never times out; if the system claims so, it failed.
    return wait_result(WaitForSingleObject(mutex->handle, INFINITE), KIV_EGENERAL);
}

KIV_DECLARE(kiv_status_t) kiv_proc_mutex_trylock(kiv_proc_mutex_t *mutex) {
    return wait_result(WaitForSingleObject(mutex->handle, 0), KIV_EBUSY);
}

KIV_DECLARE(kiv_status_t) kiv_proc_mutex_timedlock(kiv_proc_mutex_t *mutex, kiv_interval_time_t timeout) {
    return wait_result(WaitForSingleObject(mutex->handle, kiv::wait_ms_from_us(timeout)), KIV_TIMEUP);
}

KIV_DECLARE(kiv_status_t) kiv_proc_mutex_unlock(kiv_proc_mutex_t *mutex) {
    if (!ReleaseMutex(mutex->handle)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_proc_mutex_destroy(kiv_proc_mutex_t *mutex) {
    const kiv_status_t rv = proc_mutex_cleanup(mutex);
    if (rv == KIV_SUCCESS) {
        kiv_pool_cleanup_kill(mutex->pool, mutex, proc_mutex_cleanup);
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_proc_mutex_cleanup(void *mutex) {
    return kiv_proc_mutex_destroy(static_cast<kiv_proc_mutex_t *>(mutex));
}

KIV_DECLARE(const char *) kiv_proc_mutex_lockfile(kiv_proc_mutex_t *mutex) {
    return mutex->fname;
}

KIV_DECLARE(const char *) kiv_proc_mutex_name(kiv_proc_mutex_t *) {
    return kMechanismName;
}

KIV_DECLARE(const char *) kiv_proc_mutex_defname(void) {
    return kMechanismName;
}

KIV_DECLARE(kiv_pool_t *) kiv_proc_mutex_pool_get(const kiv_proc_mutex_t *mutex) {
    return mutex->pool;
}

KIV_DECLARE(kiv_status_t) kiv_os_proc_mutex_get(kiv_os_proc_mutex_t *ospmutex, kiv_proc_mutex_t *mutex) {
    *ospmutex = mutex->handle;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_os_proc_mutex_put(kiv_proc_mutex_t **mutex, kiv_os_proc_mutex_t *ospmutex, kiv_pool_t *pool) {
    // A new record's zeroed fname means "wrapped, no name".
    return kiv::os_put<&kiv_proc_mutex_t::handle>(mutex, ospmutex, pool);
}

}  // extern "C"
