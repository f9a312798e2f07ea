// Thread-private data on Windows thread-local storage, one index per key.
#include "internal/error.h"
#include "internal/os_put.h"
#include "threads/thread_internal.h"

extern "C" {

// A key record pairs a thread-local storage index, under which each thread keeps its own pointer,
// with the pool the record came from. The private functions work on the index, while the data
// functions use only the pool, so what they store is shared between threads. The pool owns the
// record's memory; the index is given back by kiv_threadkey_private_delete.
KIV_DECLARE(kiv_status_t)
kiv_threadkey_private_create(kiv_threadkey_t **key, void (*)(void *), kiv_pool_t *pool) {
    *key = nullptr;
    auto *k = static_cast<kiv_threadkey_t *>(kiv_pcalloc(pool, sizeof(kiv_threadkey_t)));
    if (k == nullptr) {
        return KIV_ENOMEM;
    }
    k->pool = pool;
    k->key = TlsAlloc();
    // On this failure the caller's pointer is still null, since it is set only once an index is
    // held.
    if (k->key == TLS_OUT_OF_INDEXES) {
        return kiv::os_failure();
    }
    *key = k;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_threadkey_private_get(void **new_mem, kiv_threadkey_t *key) {
    // TlsGetValue clears the last error when it succeeds, so a null value
    // with an error set is a failure and a null value without one was stored.
    *new_mem = TlsGetValue(key->key);
    if (*new_mem == nullptr) {
        // A thread that has never stored a value gets null with ERROR_SUCCESS, so it sees success
        // and a null pointer.
        const DWORD err = GetLastError();
        if (err != ERROR_SUCCESS) {
            return KIV_FROM_OS_ERROR(err);
        }
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_threadkey_private_set(void *priv, kiv_threadkey_t *key) {
    if (!TlsSetValue(key->key, priv)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

// Frees the index but not the pointers that threads stored under it. The system may hand the same
// number to a later TlsAlloc, so the key must not be used afterwards.
KIV_DECLARE(kiv_status_t) kiv_threadkey_private_delete(kiv_threadkey_t *key) {
    if (!TlsFree(key->key)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

// Keys created from one pool share these named entries.
KIV_DECLARE(kiv_status_t) kiv_threadkey_data_get(void **data, const char *key, kiv_threadkey_t *threadkey) {
    return kiv_pool_userdata_get(data, key, threadkey->pool);
}

KIV_DECLARE(kiv_status_t)
kiv_threadkey_data_set(void *data, const char *key, kiv_status_t (*cleanup)(void *),
                       kiv_threadkey_t *threadkey) {
    return kiv_pool_userdata_set(data, key, cleanup, threadkey->pool);
}

KIV_DECLARE(kiv_status_t) kiv_os_threadkey_get(kiv_os_threadkey_t *thekey, kiv_threadkey_t *key) {
    *thekey = key->key;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_os_threadkey_put(kiv_threadkey_t **key, kiv_os_threadkey_t *thekey, kiv_pool_t *pool) {
    // The template argument names the field that takes the native index, as kiv_os_thread_put does
    // with td.
    return kiv::os_put<&kiv_threadkey_t::key>(key, thekey, pool);
}

}  // extern "C"
