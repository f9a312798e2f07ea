// Copying and appending one file to another.
#include "kiv_tempfile.h"

namespace {

constexpr kiv_size_t kCopyBuffer = 4096;

// Both objects name the same file: the same volume and file index.
bool same_file(kiv_file_t *a, kiv_file_t *b) noexcept {
    kiv_finfo_t fa;
    kiv_finfo_t fb;
    if (kiv_file_info_get(&fa, KIV_FINFO_IDENT, a) != KIV_SUCCESS ||
        kiv_file_info_get(&fb, KIV_FINFO_IDENT, b) != KIV_SUCCESS) {
        // Devices and pipes have no file index; they are never the source.
        return false;
    }
    return fa.device == fb.device && fa.inode == fb.inode;
}

kiv_status_t kiv_file_transfer_contents(const char *from_path, const char *to_path, kiv_int32_t flags,
                                        kiv_fileperms_t perms, kiv_pool_t *pool) noexcept {
    kiv_file_t *s = nullptr;
    kiv_status_t rv = kiv_file_open(&s, from_path, KIV_FOPEN_READ, KIV_FPROT_OS_DEFAULT, pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (perms == KIV_FPROT_FILE_SOURCE_PERMS) {
        kiv_finfo_t finfo;
        rv = kiv_file_info_get(&finfo, KIV_FINFO_PROT, s);
        if (rv != KIV_SUCCESS && rv != KIV_INCOMPLETE) {
            kiv_file_close(s);
            return rv;
        }
        perms = finfo.protection;
    }
    // The target is opened without truncation, so that a target that is
    // the source itself (by another spelling, a hard link) is recognised
    // before anything of it is lost; it is truncated afterwards.
    kiv_file_t *d = nullptr;
    rv = kiv_file_open(&d, to_path, flags & ~KIV_FOPEN_TRUNCATE, perms, pool);
    if (rv != KIV_SUCCESS) {
        kiv_file_close(s);
        return rv;
    }
    if (same_file(s, d)) {
        kiv_file_close(s);
        kiv_file_close(d);
        return KIV_EINVAL;
    }
    if (flags & KIV_FOPEN_TRUNCATE) {
        rv = kiv_file_trunc(d, 0);
        if (rv != KIV_SUCCESS) {
            kiv_file_close(s);
            kiv_file_close(d);
            return rv;
        }
    }
    char buf[kCopyBuffer];
    for (;;) {
        kiv_size_t n = sizeof(buf);
        const kiv_status_t read_rv = kiv_file_read(s, buf, &n);
        if (read_rv != KIV_SUCCESS && read_rv != KIV_EOF) {
            kiv_file_close(s);
            kiv_file_close(d);
            return read_rv;
        }
        if (n > 0) {
            rv = kiv_file_write_full(d, buf, n, nullptr);
            if (rv != KIV_SUCCESS) {
                kiv_file_close(s);
                kiv_file_close(d);
                return rv;
            }
        }
        if (read_rv == KIV_EOF) {
            break;
        }
    }
    rv = kiv_file_close(s);
    if (rv != KIV_SUCCESS) {
        kiv_file_close(d);
        return rv;
    }
    return kiv_file_close(d);
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_file_copy(const char *from_path, const char *to_path, kiv_fileperms_t perms, kiv_pool_t *pool) {
    return kiv_file_transfer_contents(from_path, to_path,
                                      KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE, perms, pool);
}

KIV_DECLARE(kiv_status_t)
kiv_file_append(const char *from_path, const char *to_path, kiv_fileperms_t perms, kiv_pool_t *pool) {
    return kiv_file_transfer_contents(from_path, to_path,
                                      KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_APPEND, perms, pool);
}

}  // extern "C"
