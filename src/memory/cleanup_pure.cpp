// Registering a pool cleanup: the step that the exported registrations and
// the checked form share. It keeps no state and exports nothing, so tests
// that call the checked form in their own copy of a family's internals
// link it with them (kiv_memory_internals) while the pools stay the DLL's.
#include "memory/cleanup.h"

#include "memory/pool_internal.h"

namespace kiv {

kiv_cleanup_t *cleanup_record(kiv_pool_t *pool, bool tell_abort) noexcept {
    kiv_cleanup_t *c = pool->free_cleanups;
    if (c != nullptr) {
        pool->free_cleanups = c->next;
        return c;
    }
    if (tell_abort) {
        return static_cast<kiv_cleanup_t *>(kiv_palloc(pool, sizeof(kiv_cleanup_t)));
    }
    // A single pool is never used by two threads at once, so setting the
    // field aside for the one allocation is safe.
    const kiv_abortfunc_t abort_fn = pool->abort_fn;
    pool->abort_fn = nullptr;
    c = static_cast<kiv_cleanup_t *>(kiv_palloc(pool, sizeof(kiv_cleanup_t)));
    pool->abort_fn = abort_fn;
    return c;
}

kiv_status_t cleanup_register(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *),
                              kiv_status_t (*child_cleanup)(void *), bool tell_abort) noexcept {
    if (pool == nullptr) {
        return KIV_ENOPOOL;
    }
    kiv_cleanup_t *c = cleanup_record(pool, tell_abort);
    if (c == nullptr) {
        return KIV_ENOMEM;
    }
    c->data = data;
    c->plain_cleanup_fn = plain_cleanup;
    c->child_cleanup_fn = child_cleanup;
    c->next = pool->cleanups;
    pool->cleanups = c;
    return KIV_SUCCESS;
}

}  // namespace kiv
