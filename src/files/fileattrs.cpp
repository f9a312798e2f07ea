// Changing what Windows lets callers change about a file: the read-only
// and hidden attributes and the last-write time.
#include "files/file_internal.h"
#include "internal/error.h"
#include "internal/unicode_path.h"
#include "time/filetime.h"

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_perms_set(const char *, kiv_fileperms_t) {
    return KIV_ENOTIMPL;
}

// Reads the current attributes, changes only the bits named in attr_mask, and writes the set back.
// With both bits in the mask and only KIV_FILE_ATTR_HIDDEN in attributes, the file becomes hidden
// and loses read-only.
KIV_DECLARE(kiv_status_t)
kiv_file_attrs_set(const char *fname, kiv_int32_t attributes, kiv_int32_t attr_mask, kiv_pool_t *) {
    // A mask with neither supported bit succeeds before fname is looked at, so even a missing file
    // gives KIV_SUCCESS.
    if (!(attr_mask & (KIV_FILE_ATTR_READONLY | KIV_FILE_ATTR_HIDDEN))) {
        return KIV_SUCCESS;
    }
    wchar_t wfname[kiv::kPathUnits];
    const kiv_status_t rv = kiv::utf8_to_unicode_path(wfname, kiv::kPathUnits, fname);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // SetFileAttributesW replaces the whole set, so starting from the current value keeps
    // attributes such as archive.
    DWORD flags = GetFileAttributesW(wfname);
    if (flags == INVALID_FILE_ATTRIBUTES) {
        return kiv::os_failure();
    }
    const struct {
        kiv_int32_t bit;
        DWORD attribute;
    } map[] = {{KIV_FILE_ATTR_READONLY, FILE_ATTRIBUTE_READONLY},
               {KIV_FILE_ATTR_HIDDEN, FILE_ATTRIBUTE_HIDDEN}};
    for (const auto &m : map) {
        if (attr_mask & m.bit) {
            if (attributes & m.bit) {
                flags |= m.attribute;
            } else {
                flags &= ~m.attribute;
            }
        }
    }
    if (!SetFileAttributesW(wfname, flags)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_mtime_set(const char *fname, kiv_time_t mtime, kiv_pool_t *pool) {
    FILETIME write_time;
    // Converted before the open, so an unrepresentable time fails without touching the file.
    if (!kiv::KivTimeToFileTime(&write_time, mtime)) {
        return KIV_EINVAL;
    }
    kiv_file_t *file = nullptr;
    kiv_status_t rv =
        kiv_file_open(&file, fname, KIV_FOPEN_READ | KIV_WRITEATTRS, KIV_FPROT_OS_DEFAULT, pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    FILETIME creation;
    FILETIME access;
    FILETIME old_write;
    // Creation and access times are read so that they can be written back as they were; old_write
    // is not used afterwards.
    if (!GetFileTime(file->handle, &creation, &access, &old_write)) {
        rv = kiv::os_failure();
    } else if (!SetFileTime(file->handle, &creation, &access, &write_time)) {
        rv = kiv::os_failure();
    }
    // Reached whether or not the time calls worked; the status returned is theirs, not that of the
    // close.
    kiv_file_close(file);
    return rv;
}

}  // extern "C"
