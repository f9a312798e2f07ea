/** @file
 * kiv: condition variables between the threads of one process. A waiter
 * releases a thread mutex while it waits and holds it again when the wait
 * returns; a signal wakes one thread that was already waiting, a broadcast
 * every such thread. */
#ifndef KIV_THREAD_COND_H
#define KIV_THREAD_COND_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"
#include "kiv_thread_mutex.h"
#include "kiv_time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_thread_cond_t kiv_thread_cond_t;

/** Makes a condition variable in pool; the pool's cleanup releases it. On
 * failure *cond is left as it was and the folded system error is returned
 * (KIV_EGENERAL when the system gives none). */
KIV_DECLARE(kiv_status_t) kiv_thread_cond_create(kiv_thread_cond_t **cond, kiv_pool_t *pool);
/** Releases mutex, which the caller holds, waits for a signal or broadcast
 * issued after the call began, and takes mutex again before returning. */
KIV_DECLARE(kiv_status_t) kiv_thread_cond_wait(kiv_thread_cond_t *cond, kiv_thread_mutex_t *mutex);
/** As kiv_thread_cond_wait, for at most timeout microseconds in all (counted
 * in whole milliseconds, rounded down; a negative timeout counts as 0 and a
 * very long one is cut to 4294967294 milliseconds). Returns KIV_TIMEUP when
 * the time ran out, with mutex held again. */
KIV_DECLARE(kiv_status_t)
kiv_thread_cond_timedwait(kiv_thread_cond_t *cond, kiv_thread_mutex_t *mutex, kiv_interval_time_t timeout);
/** Wakes one thread that is waiting now, if there is one not yet woken;
 * nothing is remembered for later waiters. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_thread_cond_signal(kiv_thread_cond_t *cond);
/** Wakes every thread that is waiting now. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_thread_cond_broadcast(kiv_thread_cond_t *cond);
/** Releases the condition variable now, through its pool cleanup. No thread
 * may be waiting on it. */
KIV_DECLARE(kiv_status_t) kiv_thread_cond_destroy(kiv_thread_cond_t *cond);
/** The pool the condition variable lives in. */
KIV_DECLARE(kiv_pool_t *) kiv_thread_cond_pool_get(const kiv_thread_cond_t *cond);

#ifdef __cplusplus
}
#endif

#endif /* KIV_THREAD_COND_H */
