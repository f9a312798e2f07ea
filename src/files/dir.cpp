// Directory listings on FindFirstFileW/FindNextFileW, and making and
// removing directories.
#include "files/file_internal.h"

#include <cstring>
#include <cwchar>

#include "internal/error.h"
#include "internal/layout.h"
#include "internal/unicode_path.h"
#include "kiv_dir.h"
#include "kiv_filepath.h"
#include "kiv_win32.h"
#include "memory/cleanup.h"

struct kiv_dir_t {
    kiv_pool_t *pool;
    HANDLE search_handle;  // INVALID_HANDLE_VALUE when no search is open
    kiv_size_t dir_len;    // length of dir_path, its trailing '/' included
    char *dir_path;        // the path as passed plus '/', two terminators
    char *entry_name;      // the current entry's UTF-8 name
    WIN32_FIND_DATAW *find_data;
    kiv_int32_t first_pending;  // 1 while the opening search's entry is unread
};

KIV_LAYOUT32(offsetof(kiv_dir_t, search_handle) == 4);
KIV_LAYOUT32(offsetof(kiv_dir_t, dir_len) == 8);
KIV_LAYOUT32(offsetof(kiv_dir_t, dir_path) == 12);
KIV_LAYOUT32(offsetof(kiv_dir_t, entry_name) == 16);
KIV_LAYOUT32(offsetof(kiv_dir_t, find_data) == 20);
KIV_LAYOUT32(offsetof(kiv_dir_t, first_pending) == 24);
KIV_LAYOUT32(sizeof(kiv_dir_t) == 28);

namespace {

using kiv::kPathUnits;

// A stored name has at most MAX_PATH units, each at most three UTF-8 bytes.
constexpr kiv_size_t kEntryNameBytes = 3 * MAX_PATH + 1;

kiv_status_t dir_cleanup(void *thedir) {
    auto *dir = static_cast<kiv_dir_t *>(thedir);
    if (dir->search_handle == INVALID_HANDLE_VALUE || FindClose(dir->search_handle)) {
        dir->search_handle = INVALID_HANDLE_VALUE;
        return KIV_SUCCESS;
    }
    return kiv::os_failure();
}

// The wide form of dir_path with room for what follows it; *len is its
// length in units.
kiv_status_t wide_dir_path(wchar_t *out, kiv_size_t *len, const kiv_dir_t *dir) noexcept {
    const kiv_status_t rv = kiv::utf8_to_unicode_path(out, kPathUnits, dir->dir_path);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    *len = std::wcslen(out);
    return KIV_SUCCESS;
}

// Opens the search; the entry it finds is returned by the next read.
kiv_status_t dir_first(kiv_dir_t *dir) noexcept {
    wchar_t pattern[kPathUnits];
    kiv_size_t len = 0;
    if (const kiv_status_t rv = wide_dir_path(pattern, &len, dir); rv != KIV_SUCCESS) {
        return rv;
    }
    if (len + 2 > kPathUnits) {
        return KIV_ENAMETOOLONG;
    }
    pattern[len] = L'*';
    pattern[len + 1] = L'\0';
    const HANDLE h = FindFirstFileW(pattern, dir->find_data);
    if (h == INVALID_HANDLE_VALUE) {
        return kiv::os_failure();
    }
    dir->search_handle = h;
    dir->first_pending = 1;
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_dir_open(kiv_dir_t **new_dir, const char *dirname, kiv_pool_t *pool) {
    const kiv_size_t len = std::strlen(dirname);
    if (len > static_cast<kiv_size_t>(-1) - 3) {
        return KIV_ENAMETOOLONG;
    }
    auto *dir = static_cast<kiv_dir_t *>(kiv_pcalloc(pool, sizeof(kiv_dir_t)));
    char *path = static_cast<char *>(kiv_palloc(pool, len + 3));
    auto *data = static_cast<WIN32_FIND_DATAW *>(kiv_pcalloc(pool, sizeof(WIN32_FIND_DATAW)));
    char *name = static_cast<char *>(kiv_pcalloc(pool, kEntryNameBytes));
    if (dir == nullptr || path == nullptr || data == nullptr || name == nullptr) {
        *new_dir = nullptr;
        return KIV_ENOMEM;
    }
    std::memcpy(path, dirname, len);
    kiv_size_t n = len;
    // A trailing '\' gets a '/' as well: the system takes both.
    if (n > 0 && path[n - 1] != '/') {
        path[n++] = '/';
    }
    path[n] = '\0';
    path[n + 1] = '\0';
    dir->pool = pool;
    dir->search_handle = INVALID_HANDLE_VALUE;
    dir->dir_len = n;
    dir->dir_path = path;
    dir->entry_name = name;
    dir->find_data = data;
    // Registered before the search opens: without it the pool could never
    // close the search handle.
    if (kiv::cleanup_register(pool, dir, dir_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        *new_dir = nullptr;
        return KIV_ENOMEM;
    }
    const kiv_status_t rv = dir_first(dir);
    if (rv != KIV_SUCCESS) {
        kiv_pool_cleanup_run(pool, dir, dir_cleanup);
        *new_dir = nullptr;
        return rv;
    }
    *new_dir = dir;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_dir_read(kiv_finfo_t *finfo, kiv_int32_t wanted, kiv_dir_t *dir) {
    if (dir->search_handle == INVALID_HANDLE_VALUE) {
        // Only a failed rewind leaves no search open; open it again and go
        // on to its first entry rather than report success with nothing.
        if (const kiv_status_t rv = dir_first(dir); rv != KIV_SUCCESS) {
            return rv;
        }
    }
    WIN32_FIND_DATAW *data = dir->find_data;
    if (dir->first_pending) {
        dir->first_pending = 0;
    } else if (!FindNextFileW(dir->search_handle, data)) {
        return kiv::os_failure();
    }
    // Entries whose full name would not fit a wide path cannot be named by
    // it and are never reported.
    while (dir->dir_len > 0 && dir->dir_len + std::wcslen(data->cFileName) >= kPathUnits) {
        if (!FindNextFileW(dir->search_handle, data)) {
            return kiv::os_failure();
        }
    }
    if (const kiv_status_t rv = kiv::unicode_to_utf8_path(dir->entry_name, kEntryNameBytes, data->cFileName);
        rv != KIV_SUCCESS) {
        return rv;
    }
    kiv::finfo_from_find_data(finfo, *data, wanted);
    finfo->pool = dir->pool;
    finfo->valid |= KIV_FINFO_NAME;
    finfo->name = dir->entry_name;
    if (!(wanted & ~finfo->valid)) {
        return KIV_SUCCESS;
    }
    wchar_t full[kPathUnits];
    kiv_size_t len = 0;
    if (const kiv_status_t rv = wide_dir_path(full, &len, dir); rv != KIV_SUCCESS) {
        return rv;
    }
    const kiv_size_t name_len = std::wcslen(data->cFileName);
    if (len + name_len + 1 > kPathUnits) {
        return KIV_ENAMETOOLONG;
    }
    std::wmemcpy(full + len, data->cFileName, name_len + 1);
    return kiv::finfo_more_by_wide_name(finfo, full, wanted & ~finfo->valid);
}

KIV_DECLARE(kiv_status_t) kiv_dir_rewind(kiv_dir_t *dir) {
    if (const kiv_status_t rv = dir_cleanup(dir); rv != KIV_SUCCESS) {
        return rv;
    }
    return dir_first(dir);
}

KIV_DECLARE(kiv_status_t) kiv_dir_close(kiv_dir_t *dir) {
    kiv_pool_cleanup_kill(dir->pool, dir, dir_cleanup);
    return dir_cleanup(dir);
}

KIV_DECLARE(kiv_status_t) kiv_dir_make(const char *path, kiv_fileperms_t, kiv_pool_t *) {
    wchar_t wpath[kPathUnits];
    if (const kiv_status_t rv = kiv::utf8_to_unicode_path(wpath, kPathUnits, path); rv != KIV_SUCCESS) {
        return rv;
    }
    if (!CreateDirectoryW(wpath, nullptr)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_dir_remove(const char *path, kiv_pool_t *) {
    wchar_t wpath[kPathUnits];
    if (const kiv_status_t rv = kiv::utf8_to_unicode_path(wpath, kPathUnits, path); rv != KIV_SUCCESS) {
        return rv;
    }
    if (!RemoveDirectoryW(wpath)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

}  // extern "C"

namespace {

// Makes the parents of path (whose separators are all '\'), deepest last.
// Returns the status of the last attempt; an existing parent reads as
// already-exists, which the caller treats as success.
kiv_status_t dir_make_parent(char *path, kiv_fileperms_t perm, kiv_pool_t *pool) noexcept {
    char *sep = std::strrchr(path, '\\');
    if (sep == nullptr) {
        return KIV_ENOENT;
    }
    *sep = '\0';
    kiv_status_t rv = kiv_dir_make(path, perm, pool);
    if (KIV_STATUS_IS_ENOENT(rv)) {
        rv = dir_make_parent(path, perm, pool);
        if (rv == KIV_SUCCESS || KIV_STATUS_IS_EEXIST(rv)) {
            rv = kiv_dir_make(path, perm, pool);
        }
    }
    *sep = '\\';
    return rv;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_dir_make_recursive(const char *path, kiv_fileperms_t perm, kiv_pool_t *pool) {
    kiv_status_t rv = kiv_dir_make(path, perm, pool);
    if (KIV_STATUS_IS_ENOENT(rv)) {
        char *normal = nullptr;
        rv = kiv_filepath_merge(&normal, "", path, KIV_FILEPATH_NATIVE, pool);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        rv = dir_make_parent(normal, perm, pool);
        if (rv != KIV_SUCCESS && !KIV_STATUS_IS_EEXIST(rv)) {
            return rv;
        }
        rv = kiv_dir_make(normal, perm, pool);
    }
    return KIV_STATUS_IS_EEXIST(rv) ? KIV_SUCCESS : rv;
}

KIV_DECLARE(kiv_status_t) kiv_os_dir_get(kiv_os_dir_t *thedir, kiv_dir_t *dir) {
    if (dir == nullptr) {
        return KIV_ENODIR;
    }
    *thedir = dir->search_handle;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_os_dir_put(kiv_dir_t **, kiv_os_dir_t *, kiv_pool_t *) {
    return KIV_ENOTIMPL;
}

}  // extern "C"
