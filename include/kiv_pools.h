/** @file
 * kiv: memory pools. A pool is an arena that is cleared or destroyed as a
 * whole; pools form a tree, and each carries the cleanups that release the
 * system resources living in it. */
#ifndef KIV_POOLS_H
#define KIV_POOLS_H

#include "kiv_allocator.h"
#include "kiv_errno.h"
#include "kiv_general.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Called with KIV_ENOMEM when a pool cannot get memory; its result is
 * ignored. The allocation that failed then returns null. */
typedef int (*kiv_abortfunc_t)(int retcode);

/** Starts the pool system (the global pool and its allocator). Counted: each
 * call needs a kiv_pool_terminate. kiv_initialize calls it for applications. */
KIV_DECLARE(kiv_status_t) kiv_pool_initialize(void);
/** Ends one kiv_pool_initialize; the last one destroys the global pool. */
KIV_DECLARE(void) kiv_pool_terminate(void);

/** Makes a child of parent (null: the global pool). A null abort_fn or
 * allocator is taken from the parent. On failure *newpool is null, abort_fn
 * has been called and KIV_ENOMEM is returned. Safe from any thread when the
 * parent's allocator has a mutex, as the global one does. */
KIV_DECLARE(kiv_status_t)
kiv_pool_create_ex(kiv_pool_t **newpool, kiv_pool_t *parent, kiv_abortfunc_t abort_fn,
                   kiv_allocator_t *allocator);
#define kiv_pool_create(newpool, parent) kiv_pool_create_ex(newpool, parent, NULL, NULL)

/** @{ */
/** Makes a root pool outside the tree; with a null allocator the pool gets a
 * private one that it destroys with itself. KIV_ENOPOOL before
 * kiv_pool_initialize. kiv_pool_create_core_ex is the same operation. */
KIV_DECLARE(kiv_status_t)
kiv_pool_create_unmanaged_ex(kiv_pool_t **newpool, kiv_abortfunc_t abort_fn, kiv_allocator_t *allocator);
KIV_DECLARE(kiv_status_t)
kiv_pool_create_core_ex(kiv_pool_t **newpool, kiv_abortfunc_t abort_fn, kiv_allocator_t *allocator);
/** @} */

/** Runs the pre-cleanups, destroys the children (youngest first), runs the
 * cleanups (newest first), kills noted subprocesses, forgets the user data
 * and gives back every node but the first. The pool can be used again. */
KIV_DECLARE(void) kiv_pool_clear(kiv_pool_t *pool);
/** As kiv_pool_clear, then unlinks the pool from its parent and gives back all
 * its memory, the pool record included. */
KIV_DECLARE(void) kiv_pool_destroy(kiv_pool_t *pool);

/** Returns size bytes (rounded up to a multiple of 8, 8-byte aligned) from the
 * pool; null after calling the abort function when memory is short. A size
 * of 0 returns the current position without consuming anything. */
KIV_DECLARE(void *) kiv_palloc(kiv_pool_t *pool, kiv_size_t size);
/** kiv_palloc, then the first size bytes are zero-filled. */
KIV_DECLARE(void *) kiv_pcalloc(kiv_pool_t *pool, kiv_size_t size);

/** @{ */
/** Plain field accessors, no locking. The tag is the caller's label; it is
 * neither copied nor read. */
KIV_DECLARE(void) kiv_pool_abort_set(kiv_abortfunc_t abort_fn, kiv_pool_t *pool);
KIV_DECLARE(kiv_abortfunc_t) kiv_pool_abort_get(kiv_pool_t *pool);
KIV_DECLARE(kiv_pool_t *) kiv_pool_parent_get(kiv_pool_t *pool);
KIV_DECLARE(kiv_allocator_t *) kiv_pool_allocator_get(kiv_pool_t *pool);
KIV_DECLARE(void) kiv_pool_tag(kiv_pool_t *pool, const char *tag);
/** @} */

/** 1 when a is null, is b, or is one of b's ancestors; 0 otherwise. */
KIV_DECLARE(int) kiv_pool_is_ancestor(kiv_pool_t *a, kiv_pool_t *b);

/** Registers plain_cleanup(data) to run when the pool is cleared or
 * destroyed, newest first. child_cleanup is stored only: this platform has no
 * fork. Nothing happens for a null pool; when the record cannot be allocated
 * the abort function has been called and nothing is registered. */
KIV_DECLARE(void)
kiv_pool_cleanup_register(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *),
                          kiv_status_t (*child_cleanup)(void *));
/** As kiv_pool_cleanup_register, on the list that runs before the children
 * are destroyed. */
KIV_DECLARE(void)
kiv_pool_pre_cleanup_register(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *));
/** Removes the newest registration of (data, cleanup) from the cleanups and
 * the newest from the pre-cleanups; no match is not an error. */
KIV_DECLARE(void) kiv_pool_cleanup_kill(kiv_pool_t *pool, const void *data, kiv_status_t (*cleanup)(void *));
/** Sets the child cleanup of the newest (data, plain_cleanup) registration. */
KIV_DECLARE(void)
kiv_pool_child_cleanup_set(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *),
                           kiv_status_t (*child_cleanup)(void *));
/** Kills the registration, then calls cleanup(data) and returns its result
 * (the cleanup runs even when it was never registered). */
KIV_DECLARE(kiv_status_t) kiv_pool_cleanup_run(kiv_pool_t *pool, void *data, kiv_status_t (*cleanup)(void *));
/** Does nothing on this platform (there is no fork before exec). */
KIV_DECLARE(void) kiv_pool_cleanup_for_exec(void);
/** A cleanup that does nothing and returns KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_pool_cleanup_null(void *data);

/** Named user data of a pool: string keys mapping to the caller's pointers,
 * forgotten when the pool is cleared or destroyed. Stores data under key (a
 * copy of the key is made in the pool the first time; a null key is the
 * empty key) and, when cleanup is not null, registers cleanup(data) on the
 * pool, once per call. Setting a key again replaces its value; a null data
 * deletes the key. KIV_ENOMEM, with the user data and the cleanups unchanged,
 * when memory cannot be had (the pool's abort function has been called). */
KIV_DECLARE(kiv_status_t)
kiv_pool_userdata_set(const void *data, const char *key, kiv_status_t (*cleanup)(void *), kiv_pool_t *pool);
/** As kiv_pool_userdata_set, but the key is never copied: it must live as
 * long as the pool. */
KIV_DECLARE(kiv_status_t)
kiv_pool_userdata_setn(const void *data, const char *key, kiv_status_t (*cleanup)(void *), kiv_pool_t *pool);
/** Stores the value of key in *data, or null when there is none. Always
 * KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_pool_userdata_get(void **data, const char *key, kiv_pool_t *pool);

/** @{ */
/** Debug forms: the same operations with a trailing source-location string,
 * which is ignored. */
KIV_DECLARE(void *) kiv_palloc_debug(kiv_pool_t *pool, kiv_size_t size, const char *file_line);
KIV_DECLARE(void *) kiv_pcalloc_debug(kiv_pool_t *pool, kiv_size_t size, const char *file_line);
KIV_DECLARE(void) kiv_pool_clear_debug(kiv_pool_t *pool, const char *file_line);
KIV_DECLARE(void) kiv_pool_destroy_debug(kiv_pool_t *pool, const char *file_line);
KIV_DECLARE(kiv_status_t)
kiv_pool_create_ex_debug(kiv_pool_t **newpool, kiv_pool_t *parent, kiv_abortfunc_t abort_fn,
                         kiv_allocator_t *allocator, const char *file_line);
KIV_DECLARE(kiv_status_t)
kiv_pool_create_core_ex_debug(kiv_pool_t **newpool, kiv_abortfunc_t abort_fn, kiv_allocator_t *allocator,
                              const char *file_line);
KIV_DECLARE(kiv_status_t)
kiv_pool_create_unmanaged_ex_debug(kiv_pool_t **newpool, kiv_abortfunc_t abort_fn, kiv_allocator_t *allocator,
                                   const char *file_line);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KIV_POOLS_H */
