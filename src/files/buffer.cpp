// Buffered I/O: the read and write directions of the buffer, flushing,
// repositioning inside the buffer, and installing a caller's buffer.
//
// Invariants: in read direction (direction 0) the buffer holds buffer_fill
// bytes of the file ending at file_pos, of which buffer_pos have been
// consumed; in write direction buffer_fill is 0 and buffer_pos bytes wait to
// be written at file_pos. The caller's position is therefore
// file_pos - buffer_fill + buffer_pos.
#include <algorithm>
#include <cstring>

#include "files/file_internal.h"
#include "internal/error.h"

namespace {

// Buffered objects track the handle's offset themselves; only overlapped
// reads of non-pipes advance it inside read_with_timeout.
void advance_after_read(kiv_file_t *file, kiv_size_t n) noexcept {
    if (file->overlapped == nullptr || file->is_pipe) {
        file->file_pos += static_cast<kiv_off_t>(n);
    }
}

// One WriteFile, waiting for an overlapped one to finish.
BOOL write_once(kiv_file_t *file, const char *data, DWORD len, DWORD *n) noexcept {
    OVERLAPPED *ov = file->overlapped;
    if (ov == nullptr) {
        return WriteFile(file->handle, data, len, n, nullptr);
    }
    // Overlapped handles keep no file pointer (and Wine refuses them a null
    // OVERLAPPED), so the offset goes with every transfer.
    if (!file->is_pipe) {
        kiv::overlapped_at(ov, file->file_pos);
    }
    if (WriteFile(file->handle, data, len, n, ov)) {
        return TRUE;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return FALSE;
    }
    return GetOverlappedResult(file->handle, ov, n, TRUE);
}

// Moves file_pos (and the handle) to the end of an append object.
kiv_status_t append_position(kiv_file_t *file) noexcept {
    if (file->overlapped != nullptr || (file->flags & KIV_FOPEN_XTHREAD)) {
        return kiv::handle_size(file->handle, &file->file_pos);
    }
    return kiv::handle_seek(file->handle, 0, FILE_END, &file->file_pos);
}

}  // namespace

namespace kiv {

kiv_status_t write_out(kiv_file_t *file, const char *data, kiv_size_t len, kiv_size_t *written) noexcept {
    *written = 0;
    if ((file->flags & KIV_FOPEN_XTHREAD) && file->overlapped == nullptr) {
        const kiv_status_t rv = file_overlapped_create(file);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    kiv_status_t rv = KIV_SUCCESS;
    const bool at_end = file->append && !file->is_pipe;
    bool file_locked = false;
    if (at_end) {
        // Every byte of an append object goes to the end of the file as it
        // is then, also after a seek and also when another handle or
        // process has written there since.
        rv = append_lock(file, &file_locked);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        rv = append_position(file);
    }
    while (rv == KIV_SUCCESS && *written < len) {
        DWORD n = 0;
        const BOOL ok = write_once(file, data + *written, static_cast<DWORD>(len - *written), &n);
        const DWORD err = ok ? 0 : GetLastError();
        *written += n;
        file->file_pos += n;
        if (!ok) {
            rv = write_failure_from(err);
        } else if (n == 0) {
            rv = KIV_EAGAIN;  // no progress: a full non-waiting pipe
        }
    }
    append_unlock(file, file_locked);
    return rv;
}

kiv_status_t file_flush_locked(kiv_file_t *file) noexcept {
    if (!file->buffered || file->direction != 1 || file->buffer_pos == 0) {
        return KIV_SUCCESS;
    }
    kiv_size_t written;
    const kiv_status_t rv = write_out(file, file->buffer, file->buffer_pos, &written);
    if (rv != KIV_SUCCESS) {
        std::memmove(file->buffer, file->buffer + written, file->buffer_pos - written);
        file->buffer_pos -= written;
        return rv;
    }
    file->buffer_pos = 0;
    return KIV_SUCCESS;
}

kiv_status_t buffered_read(kiv_file_t *file, char *buf, kiv_size_t len, kiv_size_t *nread) noexcept {
    *nread = 0;
    if (file->direction == 1) {
        const kiv_status_t rv = file_flush_locked(file);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        file->buffer_pos = 0;
        file->direction = 0;
        file->buffer_fill = 0;
    }
    kiv_status_t rv = KIV_SUCCESS;
    kiv_size_t delivered = 0;
    while (delivered < len) {
        if (file->buffer_pos >= file->buffer_fill) {
            const kiv_size_t wanted = len - delivered;
            // A request of a whole buffer or more goes straight to the
            // caller's memory: copying it through the buffer gains nothing.
            const bool direct = wanted >= file->buffer_size;
            char *dst = direct ? buf + delivered : file->buffer;
            kiv_size_t n = 0;
            rv = read_with_timeout(file, dst, direct ? wanted : file->buffer_size, &n);
            if (n == 0) {
                if (rv == KIV_EOF) {
                    file->eof_hit = 1;
                }
                break;
            }
            advance_after_read(file, n);
            if (direct) {
                file->buffer_pos = 0;
                file->buffer_fill = 0;
                delivered += n;
                continue;
            }
            file->buffer_fill = n;
            file->buffer_pos = 0;
        }
        const kiv_size_t n = std::min(len - delivered, file->buffer_fill - file->buffer_pos);
        std::memcpy(buf + delivered, file->buffer + file->buffer_pos, n);
        file->buffer_pos += n;
        delivered += n;
    }
    *nread = delivered;
    return delivered > 0 ? KIV_SUCCESS : rv;
}

kiv_status_t buffered_write(kiv_file_t *file, const char *buf, kiv_size_t len,
                            kiv_size_t *nwritten) noexcept {
    *nwritten = 0;
    if (file->direction == 0) {
        if (file->append && !file->is_pipe) {
            const kiv_status_t rv = append_position(file);
            if (rv != KIV_SUCCESS) {
                return rv;
            }
        } else {
            const kiv_off_t pos = file_logical_pos(file);
            if (pos != file->file_pos) {
                const kiv_status_t rv = handle_seek(file->handle, pos, FILE_BEGIN, nullptr);
                if (rv != KIV_SUCCESS) {
                    return rv;
                }
            }
            file->file_pos = pos;
        }
        file->buffer_pos = 0;
        file->buffer_fill = 0;
        file->direction = 1;
    }
    kiv_status_t rv = KIV_SUCCESS;
    kiv_size_t taken = 0;
    while (taken < len) {
        if (file->buffer_pos == file->buffer_size) {
            rv = file_flush_locked(file);
            if (rv != KIV_SUCCESS) {
                break;
            }
        }
        const kiv_size_t left = len - taken;
        if (file->buffer_pos == 0 && left >= file->buffer_size) {
            // Whole buffers' worth go out directly, in one system call.
            kiv_size_t written;
            rv = write_out(file, buf + taken, left - left % file->buffer_size, &written);
            taken += written;
            if (rv != KIV_SUCCESS) {
                break;
            }
            continue;
        }
        const kiv_size_t n = std::min(left, file->buffer_size - file->buffer_pos);
        std::memcpy(file->buffer + file->buffer_pos, buf + taken, n);
        file->buffer_pos += n;
        taken += n;
    }
    *nwritten = taken;
    return rv;
}

kiv_status_t file_setptr(kiv_file_t *file, kiv_off_t pos) noexcept {
    if (pos < 0) {
        return KIV_EINVAL;
    }
    if (file->direction == 1) {
        const kiv_status_t rv = file_flush_locked(file);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        file->buffer_fill = 0;
        file->buffer_pos = 0;
        file->direction = 0;
    }
    const kiv_off_t start = file->file_pos - static_cast<kiv_off_t>(file->buffer_fill);
    if (pos >= start && pos <= file->file_pos) {
        file->buffer_pos = static_cast<kiv_size_t>(pos - start);
        return KIV_SUCCESS;
    }
    const kiv_status_t rv = handle_seek(file->handle, pos, FILE_BEGIN, nullptr);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    file->eof_hit = 0;
    file->buffer_fill = 0;
    file->buffer_pos = 0;
    file->file_pos = pos;
    return KIV_SUCCESS;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_flush(kiv_file_t *file) {
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    if (!file->buffered) {
        return KIV_SUCCESS;
    }
    kiv::XthreadGuard guard(file);
    return kiv::file_flush_locked(file);
}

KIV_DECLARE(kiv_status_t) kiv_file_sync(kiv_file_t *file) {
    const kiv_status_t rv = kiv_file_flush(file);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (!FlushFileBuffers(file->handle)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_datasync(kiv_file_t *file) {
    return kiv_file_sync(file);
}

KIV_DECLARE(kiv_status_t) kiv_file_buffer_set(kiv_file_t *file, char *buffer, kiv_size_t bufsize) {
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    // The buffer is the caller's: a size without one would be written
    // through a null pointer at the first byte.
    if (buffer == nullptr && bufsize > 0) {
        return KIV_EINVAL;
    }
    kiv::file_lock_mutex(file);
    if (file->buffered) {
        const kiv_status_t rv = kiv::file_flush_locked(file);
        if (rv != KIV_SUCCESS) {
            kiv::file_unlock_mutex(file);
            return rv;
        }
    } else if (file->overlapped == nullptr && !(file->flags & KIV_FOPEN_XTHREAD)) {
        // An unbuffered object leaves the offset to the handle; a buffered
        // one tracks it in file_pos, which must start where the handle is.
        // Pipes and devices have no offset, and the query fails harmlessly.
        kiv::handle_seek(file->handle, 0, FILE_CURRENT, &file->file_pos);
    }
    file->buffer = buffer;
    file->buffer_size = bufsize;
    file->buffered = bufsize != 0 ? 1 : 0;
    file->buffer_pos = 0;
    file->direction = 0;
    file->buffer_fill = 0;
    kiv::file_unlock_mutex(file);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_size_t) kiv_file_buffer_size_get(kiv_file_t *file) {
    return file->buffer_size;
}

}  // extern "C"
