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
inline kiv_status_t cleanup_register(kiv_pool_t *pool, const void *data,
                                     kiv_status_t (*plain_cleanup)(void *),
                                     kiv_status_t (*child_cleanup)(void *)) noexcept {
    const kiv_cleanup_t *before = pool->cleanups;
    kiv_pool_cleanup_register(pool, data, plain_cleanup, child_cleanup);
    return pool->cleanups != before ? KIV_SUCCESS : KIV_ENOMEM;
}

}  // namespace kiv
