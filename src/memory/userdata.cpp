// Named user data of pools, kept in a hash table in the pool itself.
#include "kiv_hash.h"
#include "kiv_strings.h"
#include "memory/cleanup.h"
#include "memory/pool_internal.h"
#include "memory/userdata_table.h"

namespace {

// Every allocation is made before anything visible changes, so that a
// failure leaves the user data and the cleanups as they were: the table (on
// first use), the key's copy, the cleanup record, then the entry. Only the
// entry can fail after the cleanup is registered, and the registration is
// then taken back.
kiv_status_t userdata_set(const void *data, const char *key, kiv_status_t (*cleanup)(void *),
                          kiv_pool_t *pool, bool copy_key) noexcept {
    if (key == nullptr) {
        key = "";
    }
    kiv_hash_t *table = pool->user_data;
    if (table == nullptr) {
        table = kiv_hash_make(pool);
        if (table == nullptr) {
            return KIV_ENOMEM;
        }
    }
    const char *stored_key = key;
    if (copy_key && kiv_hash_get(table, key, KIV_HASH_KEY_STRING) == nullptr) {
        stored_key = kiv_pstrdup(pool, key);
        if (stored_key == nullptr) {
            return KIV_ENOMEM;
        }
    }
    if (cleanup != nullptr) {
        const kiv_status_t rv = kiv::cleanup_register(pool, data, cleanup, cleanup, true);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    if (!kiv::hash_set_checked(table, stored_key, KIV_HASH_KEY_STRING, data)) {
        if (cleanup != nullptr) {
            kiv_pool_cleanup_kill(pool, data, cleanup);
        }
        return KIV_ENOMEM;
    }
    pool->user_data = table;
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_pool_userdata_set(const void *data, const char *key, kiv_status_t (*cleanup)(void *), kiv_pool_t *pool) {
    return userdata_set(data, key, cleanup, pool, true);
}

KIV_DECLARE(kiv_status_t)
kiv_pool_userdata_setn(const void *data, const char *key, kiv_status_t (*cleanup)(void *), kiv_pool_t *pool) {
    return userdata_set(data, key, cleanup, pool, false);
}

KIV_DECLARE(kiv_status_t) kiv_pool_userdata_get(void **data, const char *key, kiv_pool_t *pool) {
    *data = pool->user_data != nullptr ? kiv_hash_get(pool->user_data, key, KIV_HASH_KEY_STRING) : nullptr;
    return KIV_SUCCESS;
}

}  // extern "C"
