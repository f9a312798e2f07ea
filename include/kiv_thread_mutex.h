/** @file
 * kiv: mutual exclusion between the threads of one process. */
#ifndef KIV_THREAD_MUTEX_H
#define KIV_THREAD_MUTEX_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The default mutex is recursive: its holder may lock it again, and each
 * lock needs its own unlock. */
#define KIV_THREAD_MUTEX_DEFAULT 0x0
#define KIV_THREAD_MUTEX_NESTED 0x1
/** A non-recursive mutex: a second lock by the holder waits forever, and any
 * thread may unlock it. */
#define KIV_THREAD_MUTEX_UNNESTED 0x2

/** Makes a mutex in pool; the pool's cleanup releases it. Only the
 * KIV_THREAD_MUTEX_UNNESTED bit of flags is examined. Returns the folded
 * system error (KIV_EGENERAL when the system gives none) if the event of an
 * unnested mutex cannot be made; *mutex is then null. */
KIV_DECLARE(kiv_status_t)
kiv_thread_mutex_create(kiv_thread_mutex_t **mutex, unsigned int flags, kiv_pool_t *pool);
/** Waits without limit for the mutex. */
KIV_DECLARE(kiv_status_t) kiv_thread_mutex_lock(kiv_thread_mutex_t *mutex);
/** Takes the mutex if that needs no wait; KIV_EBUSY when another holds it. */
KIV_DECLARE(kiv_status_t) kiv_thread_mutex_trylock(kiv_thread_mutex_t *mutex);
/** Releases the mutex, which the calling thread holds; a folded system error when the system refuses. */
KIV_DECLARE(kiv_status_t) kiv_thread_mutex_unlock(kiv_thread_mutex_t *mutex);
/** Releases the mutex now, through its pool cleanup (which then no longer
 * runs when the pool goes). */
KIV_DECLARE(kiv_status_t) kiv_thread_mutex_destroy(kiv_thread_mutex_t *mutex);
/** The pool the mutex lives in. */
KIV_DECLARE(kiv_pool_t *) kiv_thread_mutex_pool_get(const kiv_thread_mutex_t *mutex);

#ifdef __cplusplus
}
#endif

#endif /* KIV_THREAD_MUTEX_H */
