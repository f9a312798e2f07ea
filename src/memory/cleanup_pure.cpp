// Registering a pool cleanup: the step that the exported registrations and
// the checked form share. It keeps no state and exports nothing, so tests
// that call the checked form in their own copy of a family's internals
// link it with them (kiv_memory_internals) while the pools stay the DLL's.
#include "memory/cleanup.h"

#include "memory/pool_internal.h"

namespace kiv {

kiv_cleanup_t *cleanup_record(kiv_pool_t *pool) noexcept {
    kiv_cleanup_t *c = pool->free_cleanups;
    if (c != nullptr) {
        pool->free_cleanups = c->next;
        return c;
    }
    return static_cast<kiv_cleanup_t *>(kiv_palloc(pool, sizeof(kiv_cleanup_t)));
}

kiv_status_t cleanup_register(kiv_pool_t *pool, const void *data, kiv_status_t (*plain_cleanup)(void *),
                              kiv_status_t (*child_cleanup)(void *)) noexcept {
    if (pool == nullptr) {
        return KIV_ENOPOOL;
    }
    kiv_cleanup_t *c = cleanup_record(pool);
    if (c == nullptr) {
        return KIV_ENOMEM;  // the abort function has been told
    }
    c->data = data;
    c->plain_cleanup_fn = plain_cleanup;
    c->child_cleanup_fn = child_cleanup;
    c->next = pool->cleanups;
    pool->cleanups = c;
    return KIV_SUCCESS;
}

}  // namespace kiv
