// The one implementation of the kiv_os_*_put family: wrapping a native
// handle the caller already has (a thread, a TLS index, a mutex, a socket, a
// pipe end, a process, a mapping, a module) in a kiv object.
//
// How to use it, for an object record with a `pool` field and a field that
// holds the native handle:
//
//     KIV_DECLARE(kiv_status_t)
//     kiv_os_sock_put(kiv_socket_t **sock, kiv_os_sock_t *thesock, kiv_pool_t *pool) {
//         return kiv::os_put<&kiv_socket_t::socketdes>(sock, thesock, pool);
//     }
//
// The rules every member of the family shares, so that a caller can rely on
// them whichever kind of object it wraps:
// - no pool is KIV_ENOPOOL;
// - a null *object gets a zeroed record from the pool, with its pool set;
//   a non-null *object is reused and only its handle changes (the caller may
//   re-point an object it made before);
// - the handle stays the caller's: no cleanup is registered, so destroying
//   the pool never closes it;
// - out of memory is KIV_ENOMEM and *object stays null.
// A record that needs more than the handle (a name, a flag) sets it after a
// successful os_put; the zeroed record already means "none" for pointers.
#pragma once

#include "kiv_errno.h"
#include "kiv_pools.h"

namespace kiv {

template <auto HandleField, typename Object, typename Native>
kiv_status_t os_put(Object **object, const Native *native, kiv_pool_t *pool) noexcept {
    if (pool == nullptr) {
        return KIV_ENOPOOL;
    }
    if (*object == nullptr) {
        auto *made = static_cast<Object *>(kiv_pcalloc(pool, sizeof(Object)));
        if (made == nullptr) {
            return KIV_ENOMEM;
        }
        made->pool = pool;
        *object = made;
    }
    (*object)->*HandleField = *native;
    return KIV_SUCCESS;
}

}  // namespace kiv
