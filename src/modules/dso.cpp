// Dynamic loading: modules loaded by UTF-8 path with LoadLibraryExW, their
// symbols, and the stored reason of a failed load.
#include "internal/error.h"
#include "internal/lateload.h"
#include "internal/os_put.h"
#include "internal/unicode_path.h"
#include "internal/win.h"
#include "kiv_dso.h"
#include "kiv_win32.h"
#include "memory/cleanup.h"

struct kiv_dso_handle_t {
    kiv_pool_t *pool;
    kiv_os_dso_handle_t module;  // null when none is loaded
    kiv_status_t load_error;
};

namespace {

kiv_status_t dso_cleanup(void *thedso) {
    auto *dso = static_cast<kiv_dso_handle_t *>(thedso);
    if (dso->module != nullptr) {
        if (!FreeLibrary(dso->module)) {
            return kiv::os_failure();
        }
        dso->module = nullptr;
    }
    return KIV_SUCCESS;
}

// Only a fully qualified path may be loaded with
// LOAD_WITH_ALTERED_SEARCH_PATH: for a relative one the search it starts is
// undefined. A drive letter with a separator, or two separators (UNC and
// device paths).
bool is_absolute(const char *path) noexcept {
    const auto sep = [](char c) { return c == '/' || c == '\\'; };
    if (sep(path[0])) {
        return sep(path[1]);
    }
    const auto c = static_cast<unsigned char>(path[0]);
    return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':' && sep(path[2]);
}

// Holds back the system's message boxes for missing media or libraries
// while it lives, and restores the previous mode after. Only the calling
// thread's mode where the system has one of its own: the process's mode
// belongs to the program, and another of its threads may be showing a
// window meanwhile. Systems before Windows 7 have only the process's.
class QuietErrors {
public:
    QuietErrors() noexcept {
        DWORD old = 0;
        if (kiv::kiv_winapi_SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old)) {
            thread_ = true;
            old_ = old;
        } else {
            old_ = SetErrorMode(SEM_FAILCRITICALERRORS);
        }
    }
    QuietErrors(const QuietErrors &) = delete;
    QuietErrors &operator=(const QuietErrors &) = delete;
    ~QuietErrors() {
        if (thread_) {
            kiv::kiv_winapi_SetThreadErrorMode(old_, nullptr);
        } else {
            SetErrorMode(old_);
        }
    }

private:
    bool thread_ = false;
    UINT old_ = 0;
};

kiv_dso_handle_t *new_handle(kiv_pool_t *pool) noexcept {
    auto *dso = static_cast<kiv_dso_handle_t *>(kiv_pcalloc(pool, sizeof(kiv_dso_handle_t)));
    if (dso != nullptr) {
        dso->pool = pool;
    }
    return dso;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_dso_load(kiv_dso_handle_t **res_handle, const char *path, kiv_pool_t *pool) {
    kiv_dso_handle_t *dso = new_handle(pool);
    *res_handle = dso;
    if (dso == nullptr) {
        return KIV_ENOMEM;
    }
    wchar_t wpath[kiv::kPathUnits];
    kiv_status_t rv = kiv::utf8_to_unicode_path(wpath, kiv::kPathUnits, path);
    if (rv != KIV_SUCCESS) {
        dso->load_error = rv;
        return rv;
    }

    HMODULE module = nullptr;
    {
        const QuietErrors quiet;
        module = LoadLibraryExW(wpath, nullptr, 0);
        if (module == nullptr) {
            rv = kiv::os_failure();
            if (is_absolute(path)) {
                // The libraries it needs may sit beside it, off the search path.
                module = LoadLibraryExW(wpath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
                if (module == nullptr) {
                    rv = kiv::os_failure();
                }
            }
        }
    }

    if (module == nullptr) {
        dso->load_error = rv;
        return rv;
    }
    // Without its cleanup the pool would never unload the module: the load
    // fails instead, like any other, with the handle saying why.
    if (kiv::cleanup_register(pool, dso, dso_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        FreeLibrary(module);
        dso->load_error = KIV_ENOMEM;
        return KIV_ENOMEM;
    }
    dso->module = module;
    dso->load_error = KIV_SUCCESS;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_dso_unload(kiv_dso_handle_t *handle) {
    return kiv_pool_cleanup_run(handle->pool, handle, dso_cleanup);
}

KIV_DECLARE(kiv_status_t)
kiv_dso_sym(kiv_dso_handle_sym_t *ressym, kiv_dso_handle_t *handle, const char *symname) {
    *ressym = nullptr;
    if (handle->module == nullptr) {
        // GetProcAddress would look in the program's own exports.
        return KIV_EINVAL;
    }
    // A lookup can fail without setting a reason (an export whose address
    // is 0); a stale last error must not stand in for it.
    SetLastError(0);
    FARPROC address = GetProcAddress(handle->module, symname);
    if (address == nullptr) {
        const DWORD err = GetLastError();
        return KIV_FROM_OS_ERROR(err != 0 ? err : ERROR_PROC_NOT_FOUND);
    }
    *ressym = reinterpret_cast<kiv_dso_handle_sym_t>(address);
    return KIV_SUCCESS;
}

KIV_DECLARE(const char *) kiv_dso_error(kiv_dso_handle_t *dso, char *buf, kiv_size_t bufsize) {
    return kiv_strerror(dso->load_error, buf, bufsize);
}

KIV_DECLARE(kiv_status_t)
kiv_os_dso_handle_put(kiv_dso_handle_t **dso, kiv_os_dso_handle_t thedso, kiv_pool_t *pool) {
    // Always a new handle: *dso is only written, never read, so a caller
    // may pass an uninitialised pointer. A wrapped module counts as loaded.
    kiv_dso_handle_t *made = nullptr;
    const kiv_status_t rv = kiv::os_put<&kiv_dso_handle_t::module>(&made, &thedso, pool);
    if (rv == KIV_SUCCESS) {
        made->load_error = KIV_SUCCESS;
        *dso = made;
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_os_dso_handle_get(kiv_os_dso_handle_t *dso, kiv_dso_handle_t *handle) {
    *dso = handle->module;
    return KIV_SUCCESS;
}

}  // extern "C"
