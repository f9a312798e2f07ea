// Registering the pool cleanup that releases what a creation made. The
// exported registration returns nothing: when its record cannot be
// allocated it registers nothing (the pool's abort function has been
// told), and the pool would then never close the creation's handles. A
// creation asks here instead, and fails with KIV_ENOMEM.
#pragma once

#include "kiv_pools.h"
#include "memory/pool_internal.h"

namespace kiv {

// Registers the cleanup as kiv_pool_cleanup_register does; KIV_ENOMEM when
// nothing could be registered. A registration always puts a new record at
// the head of the pool's list, so an unchanged head means it failed.
//
// The pool's abort function is not told: the creation reports the failure
// as its status and undoes itself, so there is nothing left for an abort
// function to rescue, and one that ends the program would end it over a
// failure the caller is about to be told of. A single pool is never used
// by two threads at once, so setting the field aside for the one
// allocation is safe.
inline kiv_status_t cleanup_register(kiv_pool_t *pool, const void *data,
                                     kiv_status_t (*plain_cleanup)(void *),
                                     kiv_status_t (*child_cleanup)(void *)) noexcept {
    const kiv_cleanup_t *before = pool->cleanups;
    const kiv_abortfunc_t abort_fn = pool->abort_fn;
    pool->abort_fn = nullptr;
    kiv_pool_cleanup_register(pool, data, plain_cleanup, child_cleanup);
    pool->abort_fn = abort_fn;
    return pool->cleanups != before ? KIV_SUCCESS : KIV_ENOMEM;
}

// Registers the same cleanup for two objects made together (the two ends of
// a pipe): both or neither. On KIV_ENOMEM nothing is left registered.
inline kiv_status_t cleanup_register_both(kiv_pool_t *pool, const void *first, const void *second,
                                          kiv_status_t (*plain_cleanup)(void *),
                                          kiv_status_t (*child_cleanup)(void *)) noexcept {
    kiv_status_t rv = cleanup_register(pool, first, plain_cleanup, child_cleanup);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    rv = cleanup_register(pool, second, plain_cleanup, child_cleanup);
    if (rv != KIV_SUCCESS) {
        kiv_pool_cleanup_kill(pool, first, plain_cleanup);
    }
    return rv;
}

}  // namespace kiv
