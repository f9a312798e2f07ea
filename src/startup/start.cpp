// Bringing the library up and down.
#include "internal/win.h"

#include "internal/error.h"
#include "internal/startup.h"
#include "kiv_pools.h"
#include "kiv_start.h"
#include "memory/cleanup.h"

namespace kiv {
DWORD tls_kiv_thread = TLS_OUT_OF_INDEXES;
CRITICAL_SECTION proc_lock;
}  // namespace kiv

namespace {

// kiv_initialize calls not yet matched by kiv_terminate.
int initialized = 0;

constexpr WORD kWinsockVersion = MAKEWORD(2, 0);

kiv_status_t threadproc_global_cleanup(void *) {
    DeleteCriticalSection(&kiv::proc_lock);
    return KIV_SUCCESS;
}

// The lock of process creation lives as long as the start-up pool; without
// room for the cleanup that deletes it, start-up fails.
kiv_status_t kiv_threadproc_init(kiv_pool_t *pool) noexcept {
    if (kiv::cleanup_register(pool, nullptr, threadproc_global_cleanup, kiv_pool_cleanup_null) !=
        KIV_SUCCESS) {
        return KIV_ENOMEM;
    }
    InitializeCriticalSection(&kiv::proc_lock);
    return KIV_SUCCESS;
}

// Brings the library up for the first caller. On failure everything done so
// far is undone: the caller restores the count, and a later call must find
// the library down and start it again, not report success over nothing.
kiv_status_t start_library() noexcept {
    unsigned int level;
    if (kiv::kiv_get_oslevel(&level) != KIV_SUCCESS) {
        return KIV_EEXIST;
    }
    // The threads keep their per-thread record in this slot; without it they
    // could not work, so its absence fails start-up.
    kiv::tls_kiv_thread = TlsAlloc();
    if (kiv::tls_kiv_thread == TLS_OUT_OF_INDEXES) {
        return kiv::os_failure();
    }
    auto free_tls = [] {
        TlsFree(kiv::tls_kiv_thread);
        kiv::tls_kiv_thread = TLS_OUT_OF_INDEXES;
    };

    kiv_status_t rv = kiv_pool_initialize();
    if (rv != KIV_SUCCESS) {
        free_tls();
        return rv;
    }
    kiv_pool_t *pool = nullptr;
    if (kiv_pool_create_ex(&pool, nullptr, nullptr, nullptr) != KIV_SUCCESS) {
        kiv_pool_terminate();
        free_tls();
        return KIV_ENOPOOL;
    }
    kiv_pool_tag(pool, "kiv_initialize");

    WSADATA wsa;
    const int wsrv = WSAStartup(kWinsockVersion, &wsa);
    if (wsrv != 0) {
        // The raw Winsock error number, as documented: callers compare it
        // with the WSA error constants.
        kiv_pool_terminate();
        free_tls();
        return wsrv;
    }
    if (wsa.wVersion != kWinsockVersion) {
        WSACleanup();
        kiv_pool_terminate();
        free_tls();
        return KIV_EEXIST;
    }
    if (kiv_threadproc_init(pool) != KIV_SUCCESS) {
        WSACleanup();
        kiv_pool_terminate();
        free_tls();
        return KIV_ENOMEM;
    }
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_initialize(void) {
    if (initialized++ != 0) {
        return KIV_SUCCESS;
    }
    const kiv_status_t rv = start_library();
    if (rv != KIV_SUCCESS) {
        initialized = 0;
    }
    return rv;
}

KIV_DECLARE(void) kiv_terminate(void) {
    // An unmatched call must not drive the count below 0: the next
    // kiv_initialize would then count up to 0, skip the start and report
    // success with the library down.
    if (initialized <= 0 || --initialized != 0) {
        return;
    }
    kiv_pool_terminate();
    WSACleanup();
    TlsFree(kiv::tls_kiv_thread);
    kiv::tls_kiv_thread = TLS_OUT_OF_INDEXES;
}

KIV_DECLARE(void) kiv_terminate2(void) {
    kiv_terminate();
}

}  // extern "C"
