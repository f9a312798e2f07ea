// Registering the pool cleanup that releases what a creation made. The
// exported registration returns nothing: when its record cannot be
// allocated it registers nothing (the pool's abort function has been
// told), and the pool would then never close the creation's handles. A
// creation asks here instead, and fails with KIV_ENOMEM.
#pragma once

#include "kiv_pools.h"

struct kiv_cleanup_t;  // memory/pool_internal.h

namespace kiv {

// Registers the cleanup as kiv_pool_cleanup_register does and says whether
// it could: KIV_ENOMEM, nothing registered, when the pool had no room for
// the record; KIV_ENOPOOL for a null pool. It is the exported
// registration's own step (cleanup_pure.cpp).
kiv_status_t cleanup_register(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *),
                              kiv_status_t (*child_cleanup)(void *)) noexcept;

// A cleanup record for pool: a freed one again, or a new one from the pool
// (null, the abort function told, when it has no room).
kiv_cleanup_t *cleanup_record(kiv_pool_t *pool) noexcept;

}  // namespace kiv
