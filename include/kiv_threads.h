/** @file
 * kiv: threads with pools of their own, thread-private data, and one-time
 * initialisation. A thread's record lives in the pool it was created from; its
 * own pool is a child of that pool. */
#ifndef KIV_THREADS_H
#define KIV_THREADS_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_threadattr_t kiv_threadattr_t;
typedef struct kiv_thread_t kiv_thread_t;
typedef struct kiv_threadkey_t kiv_threadkey_t;
typedef struct kiv_thread_once_t kiv_thread_once_t;

/** A thread's start function; its result becomes the thread's exit code. */
typedef void *(*kiv_thread_start_t)(kiv_thread_t *thread, void *data);

/* ---- Attributes ---- */

/** Makes attributes in pool: joinable, default stack size. KIV_ENOMEM when the
 * pool gives no memory. */
KIV_DECLARE(kiv_status_t) kiv_threadattr_create(kiv_threadattr_t **new_attr, kiv_pool_t *pool);
/** Stores on; 1 asks for threads created detached. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_threadattr_detach_set(kiv_threadattr_t *attr, kiv_int32_t on);
/** KIV_DETACH when the detach value is exactly 1, else KIV_NOTDETACH. */
KIV_DECLARE(kiv_status_t) kiv_threadattr_detach_get(kiv_threadattr_t *attr);
/** Stack size of threads created with attr; 0 is the system's default. */
KIV_DECLARE(kiv_status_t) kiv_threadattr_stacksize_set(kiv_threadattr_t *attr, kiv_size_t stacksize);
/** Not available on this platform: KIV_ENOTIMPL. */
KIV_DECLARE(kiv_status_t) kiv_threadattr_guardsize_set(kiv_threadattr_t *attr, kiv_size_t guardsize);

/* ---- Threads ---- */

/** Starts func(thread, data) on a new thread. The record is allocated in pool
 * and stored in *new_thread before anything else can fail, and is complete
 * before the thread runs; the thread's own pool is a new child of pool. attr
 * may be null (joinable, default stack). On failure the thread's pool has
 * been destroyed again and the status says why: KIV_ENOMEM, the pool
 * creation's status, or the run-time's error (a folded system error, else
 * its errno value such as KIV_EAGAIN or KIV_EINVAL, else KIV_EGENERAL). */
KIV_DECLARE(kiv_status_t)
kiv_thread_create(kiv_thread_t **new_thread, kiv_threadattr_t *attr, kiv_thread_start_t func, void *data,
                  kiv_pool_t *pool);
/** Ends the calling thread, which must be thread: stores retval for
 * kiv_thread_join, destroys the thread's pool. Does not return. */
KIV_DECLARE(void) kiv_thread_exit(kiv_thread_t *thread, kiv_status_t retval);
/** Waits for the thread to end. KIV_SUCCESS with *retval (when retval is not
 * null) set to the value given to kiv_thread_exit; KIV_INCOMPLETE when the
 * start function returned instead; KIV_DETACH for a detached or already
 * joined thread; a folded system error when the wait fails. The handle is
 * closed afterwards in every case but KIV_DETACH. */
KIV_DECLARE(kiv_status_t) kiv_thread_join(kiv_status_t *retval, kiv_thread_t *thread);
/** Lets the thread end without being joined. KIV_DETACH when it is already
 * detached or joined; a folded system error when its handle cannot be
 * closed. */
KIV_DECLARE(kiv_status_t) kiv_thread_detach(kiv_thread_t *thread);
/** Gives up the rest of the caller's time slice. */
KIV_DECLARE(void) kiv_thread_yield(void);
/** @{ */
/** User data in the thread's pool, under a string key (as for pool user data;
 * kiv_thread_data_set copies the key into the pool). */
KIV_DECLARE(kiv_status_t) kiv_thread_data_get(void **data, const char *key, kiv_thread_t *thread);
KIV_DECLARE(kiv_status_t)
kiv_thread_data_set(void *data, const char *key, kiv_status_t (*cleanup)(void *), kiv_thread_t *thread);
/** @} */
/** The thread's own pool; null once it has ended through kiv_thread_exit. */
KIV_DECLARE(kiv_pool_t *) kiv_thread_pool_get(const kiv_thread_t *thread);

/* The native forms of threads and thread keys (kiv_os_thread_current,
 * kiv_os_thread_get, ...) are declared in kiv_win32.h. */

/* ---- One-time initialisation ---- */

/** A fresh control in pool. KIV_ENOMEM when the pool gives no memory. */
KIV_DECLARE(kiv_status_t) kiv_thread_once_init(kiv_thread_once_t **control, kiv_pool_t *pool);
/** Calls func exactly once per control, whatever the number of callers; every
 * caller returns only after func has returned. func must not use the same
 * control. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_thread_once(kiv_thread_once_t *control, void (*func)(void));

/* ---- Thread-private data ---- */

/** Makes a key (a thread-local storage index) in pool. The destructor is
 * accepted and never called. A folded system error (KIV_EGENERAL when the
 * system gives none) when no index is left; *key is then null. */
KIV_DECLARE(kiv_status_t)
kiv_threadkey_private_create(kiv_threadkey_t **key, void (*destructor)(void *), kiv_pool_t *pool);
/** The calling thread's value under key; null, with KIV_SUCCESS, when the
 * thread never set one. */
KIV_DECLARE(kiv_status_t) kiv_threadkey_private_get(void **new_mem, kiv_threadkey_t *key);
/** Stores priv as the calling thread's value under key; a folded system error when the system refuses. */
KIV_DECLARE(kiv_status_t) kiv_threadkey_private_set(void *priv, kiv_threadkey_t *key);
/** Frees the index; the record stays in its pool. */
KIV_DECLARE(kiv_status_t) kiv_threadkey_private_delete(kiv_threadkey_t *key);
/** @{ */
/** User data in the key's pool, as for pool user data. */
KIV_DECLARE(kiv_status_t) kiv_threadkey_data_get(void **data, const char *key, kiv_threadkey_t *threadkey);
KIV_DECLARE(kiv_status_t)
kiv_threadkey_data_set(void *data, const char *key, kiv_status_t (*cleanup)(void *),
                       kiv_threadkey_t *threadkey);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KIV_THREADS_H */
