// The system side of path names: validating roots, the stored form of
// server and share names, current directories, and the stored names of
// existing components for true-name merges.
#include <cstring>
#include <cwchar>

#include "files/filepath_internal.h"
#include "internal/error.h"
#include "internal/handle.h"
#include "internal/win.h"
#include "kiv_filepath.h"
#include "kiv_strings.h"
#include "kiv_utf8.h"
#include "kiv_win32.h"

namespace {

using kiv::kPathMax;

// UTF-8 path to the wide name given to the system, '/' turned into '\'.
kiv_status_t to_wide(wchar_t *out, kiv_size_t units, const char *in) noexcept {
    kiv_size_t inbytes = std::strlen(in) + 1;
    kiv_size_t outwords = units;
    const kiv_status_t rv =
        kiv_conv_utf8_to_ucs2(in, &inbytes, reinterpret_cast<kiv_uint16_t *>(out), &outwords);
    if (rv == KIV_INCOMPLETE) {
        return KIV_EINVAL;
    }
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (inbytes != 0) {
        return KIV_ENAMETOOLONG;
    }
    for (wchar_t *p = out; *p != L'\0'; ++p) {
        if (*p == L'/') {
            *p = L'\\';
        }
    }
    return KIV_SUCCESS;
}

// A wide name read back from the system, as UTF-8; a name that does not fit
// is refused, never cut.
kiv_status_t to_utf8(char *out, kiv_size_t bytes, const wchar_t *in) noexcept {
    kiv_size_t inwords = std::wcslen(in) + 1;
    kiv_size_t outbytes = bytes;
    const kiv_status_t rv =
        kiv_conv_ucs2_to_utf8(reinterpret_cast<const kiv_uint16_t *>(in), &inwords, out, &outbytes);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    return inwords != 0 ? KIV_ENAMETOOLONG : KIV_SUCCESS;
}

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
        wchar_t wroot[kPathMax];
        if (const kiv_status_t rv = to_wide(wroot, kPathMax, root); rv != KIV_SUCCESS) {
            return rv;
        }
        type = GetDriveTypeW(wroot);
    } else {
        type = GetDriveTypeA(root);
    }
    return (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) ? KIV_EBADPATH : KIV_SUCCESS;
}

kiv_status_t filepath_root_case(char **out, const char *root, kiv_pool_t *pool) noexcept {
    wchar_t wroot[kPathMax];
    if (const kiv_status_t rv = to_wide(wroot, kPathMax, root); rv != KIV_SUCCESS) {
        return rv;
    }
    wchar_t full[kPathMax];
    if (const kiv_status_t rv = check_filled(GetFullPathNameW(wroot, kPathMax, full, nullptr), kPathMax);
        rv != KIV_SUCCESS) {
        return rv;
    }
    // Every wide unit needs at most three UTF-8 bytes here, but the root's
    // own limit is twice the path limit.
    char utf8[2 * kPathMax];
    if (const kiv_status_t rv = to_utf8(utf8, sizeof(utf8), full); rv != KIV_SUCCESS) {
        return rv;
    }
    *out = kiv_pstrdup(pool, utf8);
    return *out != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
}

kiv_status_t filepath_drive_get(char **out, char drive, int flags, kiv_pool_t *pool) noexcept {
    // "D:." is the drive's current directory.
    const wchar_t path[4] = {static_cast<wchar_t>(static_cast<unsigned char>(drive)), L':', L'.', L'\0'};
    wchar_t full[kPathMax];
    if (const kiv_status_t rv = check_filled(GetFullPathNameW(path, kPathMax, full, nullptr), kPathMax);
        rv != KIV_SUCCESS) {
        return rv;
    }
    char utf8[kPathMax];
    if (const kiv_status_t rv = to_utf8(utf8, sizeof(utf8), full); rv != KIV_SUCCESS) {
        return rv;
    }
    return pool_copy(out, utf8, flags, pool);
}

kiv_status_t filepath_stored_name(const char *path, const char **name, bool *dir_or_link,
                                  kiv_pool_t *pool) noexcept {
    // A wildcard would make the lookup list a directory instead of naming
    // one entry.
    if (std::strpbrk(path, "*?") != nullptr) {
        return KIV_EPATHWILD;
    }
    wchar_t wpath[kPathMax];
    if (const kiv_status_t rv = to_wide(wpath, kPathMax, path); rv != KIV_SUCCESS) {
        return rv;
    }
    WIN32_FIND_DATAW data;
    const kiv::UniqueFindHandle find(FindFirstFileW(wpath, &data));
    if (!find) {
        return kiv::os_failure();
    }
    char utf8[kPathMax];
    if (const kiv_status_t rv = to_utf8(utf8, sizeof(utf8), data.cFileName); rv != KIV_SUCCESS) {
        return rv;
    }
    *dir_or_link = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
    *name = kiv_pstrdup(pool, utf8);
    return *name != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
}

}  // namespace kiv

extern "C" KIV_DECLARE(kiv_status_t) kiv_filepath_get(char **path, kiv_int32_t flags, kiv_pool_t *pool) {
    wchar_t wide[kPathMax];
    if (const kiv_status_t rv = check_filled(GetCurrentDirectoryW(kPathMax, wide), kPathMax);
        rv != KIV_SUCCESS) {
        return rv;
    }
    char utf8[kPathMax];
    if (const kiv_status_t rv = to_utf8(utf8, sizeof(utf8), wide); rv != KIV_SUCCESS) {
        return rv;
    }
    return pool_copy(path, utf8, flags, pool);
}

extern "C" KIV_DECLARE(kiv_status_t) kiv_filepath_set(const char *path, kiv_pool_t *) {
    wchar_t wide[kPathMax];
    if (const kiv_status_t rv = to_wide(wide, kPathMax, path); rv != KIV_SUCCESS) {
        return rv;
    }
    if (!SetCurrentDirectoryW(wide)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}
