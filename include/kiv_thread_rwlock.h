/** @file
 * kiv: read-write locks between the threads of one process. Any number of
 * readers or one writer hold the lock; a waiting writer holds back new
 * readers and waits for the present ones to leave. */
#ifndef KIV_THREAD_RWLOCK_H
#define KIV_THREAD_RWLOCK_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_thread_rwlock_t kiv_thread_rwlock_t;

/** Makes a lock in pool; the pool's cleanup releases it. On failure *rwlock
 * is null and the folded system error is returned (KIV_EGENERAL when the
 * system gives none). */
KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_create(kiv_thread_rwlock_t **rwlock, kiv_pool_t *pool);
/** Takes a read hold, waiting while a writer holds or waits for the lock. */
KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_rdlock(kiv_thread_rwlock_t *rwlock);
/** Takes a read hold if no writer holds the lock; otherwise returns
 * KIV_FROM_OS_ERROR(WAIT_TIMEOUT) (720258). */
KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_tryrdlock(kiv_thread_rwlock_t *rwlock);
/** Takes the write hold, waiting for the writer and the readers to leave. */
KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_wrlock(kiv_thread_rwlock_t *rwlock);
/** Takes the write hold if nobody holds the lock; otherwise returns 720258
 * and leaves no hold behind. */
KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_trywrlock(kiv_thread_rwlock_t *rwlock);
/** Releases the caller's read or write hold. The write hold belongs to the
 * thread that took it; a thread that does not hold it releases a read hold. */
KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_unlock(kiv_thread_rwlock_t *rwlock);
/** Releases the lock now, through its pool cleanup (which then no longer runs
 * when the pool goes). */
KIV_DECLARE(kiv_status_t) kiv_thread_rwlock_destroy(kiv_thread_rwlock_t *rwlock);
/** The pool the lock lives in. */
KIV_DECLARE(kiv_pool_t *) kiv_thread_rwlock_pool_get(const kiv_thread_rwlock_t *rwlock);

#ifdef __cplusplus
}
#endif

#endif /* KIV_THREAD_RWLOCK_H */
