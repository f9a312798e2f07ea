/** @file
 * kiv: locks shared between processes. A process mutex is a named system
 * mutex: the creator names it, and other processes open it by the same name.
 * Like the system object, it is owned by a thread: the thread that locked it
 * may lock it again (each lock needs its own unlock) and only that thread can
 * unlock it. */
#ifndef KIV_PROC_MUTEX_H
#define KIV_PROC_MUTEX_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"
#include "kiv_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_proc_mutex_t kiv_proc_mutex_t;

/** Mechanisms of other platforms; accepted and ignored here, where every
 * process mutex is a system mutex. */
typedef enum {
    KIV_LOCK_FCNTL,
    KIV_LOCK_FLOCK,
    KIV_LOCK_SYSVSEM,
    KIV_LOCK_PROC_PTHREAD,
    KIV_LOCK_POSIXSEM,
    KIV_LOCK_DEFAULT,
    KIV_LOCK_DEFAULT_TIMED
} kiv_lockmech_e;

/** Creates the mutex named after fname, or opens it when it exists already;
 * a null fname makes an unnamed mutex, which other processes can reach only
 * through an inherited or duplicated handle. fname is kept, not copied, and
 * must live as long as the mutex. The pool's cleanup closes the handle. On
 * failure *mutex is not written: KIV_EINVAL for a name that is not valid
 * UTF-8, else the folded system error (KIV_EGENERAL when there is none). */
KIV_DECLARE(kiv_status_t)
kiv_proc_mutex_create(kiv_proc_mutex_t **mutex, const char *fname, kiv_lockmech_e mech, kiv_pool_t *pool);
/** In another process: opens the existing mutex named after fname into a new
 * record in *mutex. With a null fname nothing is done (an inherited handle
 * keeps working) and *mutex is left as it is. */
KIV_DECLARE(kiv_status_t)
kiv_proc_mutex_child_init(kiv_proc_mutex_t **mutex, const char *fname, kiv_pool_t *pool);
/** Waits without limit. A holder that ended without unlocking hands the mutex
 * on: that counts as success. */
KIV_DECLARE(kiv_status_t) kiv_proc_mutex_lock(kiv_proc_mutex_t *mutex);
/** Takes the mutex if that needs no wait; KIV_EBUSY when another thread, in
 * this process or another, holds it. */
KIV_DECLARE(kiv_status_t) kiv_proc_mutex_trylock(kiv_proc_mutex_t *mutex);
/** Waits for at most timeout microseconds (whole milliseconds, rounded down;
 * a negative timeout counts as 0). KIV_TIMEUP when the time ran out. */
KIV_DECLARE(kiv_status_t) kiv_proc_mutex_timedlock(kiv_proc_mutex_t *mutex, kiv_interval_time_t timeout);
/** Unlocks; KIV_FROM_OS_ERROR(ERROR_NOT_OWNER) (720288) when the calling
 * thread does not hold the mutex. */
KIV_DECLARE(kiv_status_t) kiv_proc_mutex_unlock(kiv_proc_mutex_t *mutex);
/** Closes the handle now. When that fails the error is returned and the pool
 * cleanup stays registered, to try again when the pool goes. */
KIV_DECLARE(kiv_status_t) kiv_proc_mutex_destroy(kiv_proc_mutex_t *mutex);
/** kiv_proc_mutex_destroy in the shape of a pool cleanup. */
KIV_DECLARE(kiv_status_t) kiv_proc_mutex_cleanup(void *mutex);
/** The name given at creation or child initialisation, the very pointer;
 * null for an unnamed or wrapped mutex. */
KIV_DECLARE(const char *) kiv_proc_mutex_lockfile(kiv_proc_mutex_t *mutex);
/** The mechanism's name, "win32mutex". */
KIV_DECLARE(const char *) kiv_proc_mutex_name(kiv_proc_mutex_t *mutex);
/** The default mechanism's name, "win32mutex". */
KIV_DECLARE(const char *) kiv_proc_mutex_defname(void);
/** The pool the mutex lives in. */
KIV_DECLARE(kiv_pool_t *) kiv_proc_mutex_pool_get(const kiv_proc_mutex_t *mutex);

/* The native form (kiv_os_proc_mutex_get, kiv_os_proc_mutex_put) is
 * declared in kiv_win32.h. */

#ifdef __cplusplus
}
#endif

#endif /* KIV_PROC_MUTEX_H */
