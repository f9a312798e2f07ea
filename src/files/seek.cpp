// Repositioning and truncating file objects.
#include "files/file_internal.h"
#include "internal/error.h"

namespace {

kiv_status_t file_size(kiv_file_t *file, kiv_off_t *size) noexcept {
    kiv_finfo_t finfo;
    const kiv_status_t rv = kiv_file_info_get(&finfo, KIV_FINFO_SIZE, file);
    if (rv == KIV_SUCCESS) {
        *size = finfo.size;
    }
    return rv;
}

// base + distance as a position. A sum beyond the largest offset is no more
// a position than one before the start: both give -1, which the callers
// refuse with KIV_EINVAL.
kiv_off_t target_of(kiv_off_t base, kiv_off_t distance) noexcept {
    kiv_off_t target;
    return __builtin_add_overflow(base, distance, &target) ? -1 : target;
}

kiv_status_t seek_buffered(kiv_file_t *file, kiv_seek_where_t where, kiv_off_t *offset) noexcept {
    kiv_status_t rv;
    // Pending writes of an append object land at the end of the file, so
    // where the caller is only shows once they are out.
    if (file->append && file->direction == 1) {
        rv = kiv::file_flush_locked(file);
        if (rv != KIV_SUCCESS) {
            *offset = kiv::file_logical_pos(file);
            return rv;
        }
    }
    switch (where) {
        case KIV_SET: rv = kiv::file_setptr(file, *offset); break;
        case KIV_CUR: rv = kiv::file_setptr(file, target_of(kiv::file_logical_pos(file), *offset)); break;
        case KIV_END: {
            kiv_off_t size = 0;
            rv = file_size(file, &size);
            if (rv == KIV_SUCCESS) {
                rv = kiv::file_setptr(file, target_of(size, *offset));
            }
            break;
        }
        default: return KIV_EINVAL;
    }
    *offset = kiv::file_logical_pos(file);
    return rv;
}

// Overlapped handles keep no file pointer: only the tracked offset moves.
kiv_status_t seek_tracked(kiv_file_t *file, kiv_seek_where_t where, kiv_off_t *offset) noexcept {
    kiv_off_t target;
    kiv_status_t rv = KIV_SUCCESS;
    switch (where) {
        case KIV_SET: target = *offset; break;
        case KIV_CUR: target = target_of(file->file_pos, *offset); break;
        case KIV_END: {
            kiv_off_t size = 0;
            rv = file_size(file, &size);
            target = target_of(size, *offset);
            break;
        }
        default: return KIV_EINVAL;
    }
    if (rv == KIV_SUCCESS) {
        if (target < 0) {
            rv = KIV_EINVAL;
        } else {
            file->file_pos = target;
        }
    }
    *offset = file->file_pos;
    return rv;
}

}  // namespace

namespace kiv {

kiv_status_t handle_seek(HANDLE handle, kiv_off_t distance, DWORD method, kiv_off_t *newpos) noexcept {
    LONG high = static_cast<LONG>(distance >> 32);
    // 0xFFFFFFFF is also a valid low word, told apart from failure only by
    // the last error, which a success need not reset.
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(handle, static_cast<LONG>(static_cast<DWORD>(distance)), &high, method);
    if (low == INVALID_SET_FILE_POINTER) {
        const DWORD err = GetLastError();
        if (err == ERROR_NEGATIVE_SEEK) {
            return KIV_EINVAL;
        }
        if (err != NO_ERROR) {
            return KIV_FROM_OS_ERROR(err);
        }
    }
    if (newpos != nullptr) {
        *newpos = static_cast<kiv_off_t>((static_cast<kiv_uint64_t>(static_cast<DWORD>(high)) << 32) | low);
    }
    return KIV_SUCCESS;
}

kiv_status_t handle_size(HANDLE handle, kiv_off_t *size) noexcept {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(handle, &li)) {
        return os_failure();
    }
    *size = li.QuadPart;
    return KIV_SUCCESS;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_seek(kiv_file_t *file, kiv_seek_where_t where, kiv_off_t *offset) {
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    file->eof_hit = 0;
    if (file->buffered) {
        kiv::XthreadGuard guard(file);
        return seek_buffered(file, where, offset);
    }
    if (file->overlapped != nullptr || (file->flags & KIV_FOPEN_XTHREAD)) {
        kiv::XthreadGuard guard(file);
        return seek_tracked(file, where, offset);
    }
    DWORD method;
    switch (where) {
        case KIV_SET: method = FILE_BEGIN; break;
        case KIV_CUR: method = FILE_CURRENT; break;
        case KIV_END: method = FILE_END; break;
        default: return KIV_EINVAL;
    }
    if (where == KIV_SET && *offset < 0) {
        return KIV_EINVAL;
    }
    return kiv::handle_seek(file->handle, *offset, method, offset);
}

KIV_DECLARE(kiv_status_t) kiv_file_trunc(kiv_file_t *file, kiv_off_t offset) {
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    if (offset < 0) {
        return KIV_EINVAL;
    }
    kiv::XthreadGuard guard(file);
    // Pending writes go out first: written after the truncation they would
    // land beyond the new end and lengthen the file again.
    if (file->buffered) {
        const kiv_status_t rv = kiv::file_flush_locked(file);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    kiv_status_t rv = kiv::handle_seek(file->handle, offset, FILE_BEGIN, nullptr);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (!SetEndOfFile(file->handle)) {
        return kiv::os_failure();
    }
    if (file->buffered) {
        // Read-buffer bytes may lie beyond the new end: drop them all, the
        // next read refills from the file as it is now.
        file->buffer_pos = 0;
        file->buffer_fill = 0;
        file->direction = 0;
        file->file_pos = offset;
        file->eof_hit = 0;
    } else if (file->overlapped != nullptr || (file->flags & KIV_FOPEN_XTHREAD)) {
        file->file_pos = offset;
    }
    return KIV_SUCCESS;
}

}  // extern "C"
