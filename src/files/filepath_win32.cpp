// The system side of path names: validating roots, the stored form of
// server and share names, current directories, and the stored names of
// existing components for true-name merges.
#include <cstring>
#include <cwchar>

#include "files/filepath_internal.h"
#include "internal/error.h"
#include "internal/unicode_path.h"
#include "internal/win.h"
#include "kiv_filepath.h"
#include "kiv_files.h"
#include "kiv_strings.h"
#include "kiv_win32.h"

namespace {

using kiv::kPathBytes;
using kiv::kPathUnits;

// The result of a call that fills a buffer of `units` units and returns
// the length written, or the size needed when it does not fit, or 0.
kiv_status_t check_filled(DWORD n, kiv_size_t units) noexcept {
    if (n == 0) {
        return kiv::os_failure();
    }
    return n >= units ? KIV_ENAMETOOLONG : KIV_SUCCESS;
}

kiv_status_t pool_copy(char **out, const char *s, int flags, kiv_pool_t *pool) noexcept {
    char *copy = kiv_pstrdup(pool, s);
    if (copy == nullptr) {
        return KIV_ENOMEM;
    }
    if (!(flags & KIV_FILEPATH_NATIVE)) {
        for (char *p = copy; *p != '\0'; ++p) {
            if (*p == '\\') {
                *p = '/';
            }
        }
    }
    *out = copy;
    return KIV_SUCCESS;
}

}  // namespace

namespace kiv {

kiv_status_t filepath_root_test(const char *root, kiv_pool_t *) noexcept {
    UINT type;
    if (kiv_os_level >= KIV_WIN_NT) {
        wchar_t wroot[kPathUnits];
        if (const kiv_status_t rv = kiv::utf8_to_unicode_path(wroot, kPathUnits, root); rv != KIV_SUCCESS) {
            return rv;
        }
        type = GetDriveTypeW(wroot);
    } else {
        type = GetDriveTypeA(root);
    }
    return (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) ? KIV_EBADPATH : KIV_SUCCESS;
}

kiv_status_t filepath_root_case(char **out, const char *root, kiv_pool_t *pool) noexcept {
    wchar_t wroot[kPathUnits];
    if (const kiv_status_t rv = kiv::utf8_to_unicode_path(wroot, kPathUnits, root); rv != KIV_SUCCESS) {
        return rv;
    }
    wchar_t full[kPathUnits];
    if (const kiv_status_t rv = check_filled(GetFullPathNameW(wroot, kPathUnits, full, nullptr), kPathUnits);
        rv != KIV_SUCCESS) {
        return rv;
    }
    // Every wide unit needs at most three UTF-8 bytes here, but the root's
    // own limit is twice the path limit.
    char utf8[2 * kPathBytes];
    if (const kiv_status_t rv = kiv::unicode_to_utf8_path(utf8, sizeof(utf8), full); rv != KIV_SUCCESS) {
        return rv;
    }
    *out = kiv_pstrdup(pool, utf8);
    return *out != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
}

kiv_status_t filepath_drive_get(char **out, char drive, int flags, kiv_pool_t *pool) noexcept {
    // "D:." is the drive's current directory.
    const wchar_t path[4] = {static_cast<wchar_t>(static_cast<unsigned char>(drive)), L':', L'.', L'\0'};
    wchar_t full[kPathUnits];
    if (const kiv_status_t rv = check_filled(GetFullPathNameW(path, kPathUnits, full, nullptr), kPathUnits);
        rv != KIV_SUCCESS) {
        return rv;
    }
    char utf8[kPathBytes];
    if (const kiv_status_t rv = kiv::unicode_to_utf8_path(utf8, sizeof(utf8), full); rv != KIV_SUCCESS) {
        return rv;
    }
    return pool_copy(out, utf8, flags, pool);
}

kiv_status_t filepath_stored_name(const char *path, const char **name, bool *dir_or_link,
                                  kiv_pool_t *pool) noexcept {
    kiv_finfo_t finfo;
    const kiv_status_t rv = kiv_stat(&finfo, path, KIV_FINFO_LINK | KIV_FINFO_TYPE | KIV_FINFO_NAME, pool);
    // The name and the type come from the same directory lookup; facts
    // beyond them are not needed here.
    if (rv != KIV_SUCCESS && !(rv == KIV_INCOMPLETE && (finfo.valid & KIV_FINFO_NAME))) {
        return rv;
    }
    *name = finfo.name;
    *dir_or_link = finfo.filetype == KIV_DIR || finfo.filetype == KIV_LNK;
    return KIV_SUCCESS;
}

}  // namespace kiv

extern "C" KIV_DECLARE(kiv_status_t) kiv_filepath_get(char **path, kiv_int32_t flags, kiv_pool_t *pool) {
    wchar_t wide[kPathUnits];
    if (const kiv_status_t rv = check_filled(GetCurrentDirectoryW(kPathUnits, wide), kPathUnits);
        rv != KIV_SUCCESS) {
        return rv;
    }
    char utf8[kPathBytes];
    if (const kiv_status_t rv = kiv::unicode_to_utf8_path(utf8, sizeof(utf8), wide); rv != KIV_SUCCESS) {
        return rv;
    }
    return pool_copy(path, utf8, flags, pool);
}

extern "C" KIV_DECLARE(kiv_status_t) kiv_filepath_set(const char *path, kiv_pool_t *) {
    wchar_t wide[kPathUnits];
    if (const kiv_status_t rv = kiv::utf8_to_unicode_path(wide, kPathUnits, path); rv != KIV_SUCCESS) {
        return rv;
    }
    if (!SetCurrentDirectoryW(wide)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}
