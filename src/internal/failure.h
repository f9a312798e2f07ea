// Folding of failures that are not Windows errors: the C run-time's errno,
// and running out of memory in a pool. No system header, so the portable
// core uses it too (the Windows side is internal/error.h).
#pragma once

#include "kiv_errno.h"
#include "kiv_pools.h"

namespace kiv {

// The status of a C run-time call that has just failed, from its errno:
// errno values are status codes as they are. A run time that failed without
// setting errno must not read as success, so 0 becomes `unset`.
constexpr kiv_status_t errno_failure(int err, kiv_status_t unset = KIV_EGENERAL) noexcept {
    return err != 0 ? err : unset;
}

// Tells the pool's abort function, when it has one, that an allocation
// from the pool failed; the caller then reports KIV_ENOMEM (or null) itself.
inline void report_nomem(kiv_pool_t *pool) noexcept {
    if (kiv_abortfunc_t abort_fn = kiv_pool_abort_get(pool)) {
        abort_fn(KIV_ENOMEM);
    }
}

}  // namespace kiv
