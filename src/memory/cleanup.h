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
// the record; KIV_ENOPOOL for a null pool.
//
// The pool's abort function is not told: the creation reports the failure
// as its status and undoes itself, so there is nothing left for an abort
// function to rescue, and one that ends the program would end it over a
// failure the caller is about to be told of. The pools' own callers, whose
// other allocations tell it, ask for it with tell_abort.
kiv_status_t cleanup_register(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *),
                              kiv_status_t (*child_cleanup)(void *), bool tell_abort = false) noexcept;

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

// The step the exported registrations and the checked one share: a cleanup
// record for pool, a freed one again or a new one from the pool; null when
// it has no room (the abort function told only with tell_abort).
kiv_cleanup_t *cleanup_record(kiv_pool_t *pool, bool tell_abort = true) noexcept;

}  // namespace kiv
