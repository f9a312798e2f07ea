// Reading and writing file objects: single transfers with pipe timeouts and
// overlapped I/O, gather writes, and the byte and line operations.
#include <cstring>

#include "files/file_internal.h"
#include "internal/error.h"

namespace {

bool tracks_offset(const kiv_file_t *file) noexcept {
    return file->overlapped != nullptr && !file->is_pipe;
}

// Multi-threaded objects share one OVERLAPPED record and one tracked
// offset: their overlapped transfers take turns.
class TransferGuard {
public:
    explicit TransferGuard(kiv_file_t *file) noexcept
        : file_((file->flags & KIV_FOPEN_XTHREAD) && tracks_offset(file) ? file : nullptr) {
        if (file_ != nullptr) {
            kiv::file_lock_mutex(file_);
        }
    }
    ~TransferGuard() {
        if (file_ != nullptr) {
            kiv::file_unlock_mutex(file_);
        }
    }
    TransferGuard(const TransferGuard &) = delete;
    TransferGuard &operator=(const TransferGuard &) = delete;

private:
    kiv_file_t *file_;
};

// The first transfer of a multi-threaded object makes its OVERLAPPED
// record, under the mutex: two threads that both made one would each wait on
// an event that the other's transfer signals.
kiv_status_t ensure_overlapped(kiv_file_t *file) noexcept {
    if (!(file->flags & KIV_FOPEN_XTHREAD)) {
        return KIV_SUCCESS;
    }
    kiv::file_lock_mutex(file);
    const kiv_status_t rv = file->overlapped == nullptr ? kiv::file_overlapped_create(file) : KIV_SUCCESS;
    kiv::file_unlock_mutex(file);
    return rv;
}

// Waits for a pending overlapped write within the object's write timeout.
// When it does not finish in time it is cancelled, and the cancellation is
// waited for as well: the record must not be reused while the system may
// still write from it, and bytes that did reach the file must be counted,
// or a caller that retries would write them twice.
kiv_status_t finish_pending_write(kiv_file_t *file, DWORD *written) noexcept {
    const DWORD ms = kiv::write_wait_ms(file->timeout);
    const DWORD w = WaitForSingleObject(file->overlapped->hEvent, ms);
    kiv_status_t rv;
    switch (w) {
        case WAIT_OBJECT_0:
            if (GetOverlappedResult(file->handle, file->overlapped, written, TRUE)) {
                return KIV_SUCCESS;
            }
            rv = kiv::write_failure_from(GetLastError());
            break;
        case WAIT_TIMEOUT: rv = ms == 0 ? KIV_EAGAIN : KIV_TIMEUP; break;
        default: rv = kiv::os_failure(); break;
    }
    if (w != WAIT_OBJECT_0) {
        CancelIo(file->handle);
        if (GetOverlappedResult(file->handle, file->overlapped, written, TRUE)) {
            return KIV_SUCCESS;  // it completed before the cancellation took
        }
    }
    return rv;
}

kiv_status_t unbuffered_write(kiv_file_t *file, const void *buf, kiv_size_t *nbytes) noexcept {
    DWORD written = 0;
    BOOL ok;
    bool file_locked = false;
    if (!file->is_pipe) {
        if (file->append) {
            kiv::file_lock_mutex(file);
            kiv_status_t rv = kiv::append_lock(file, &file_locked);
            if (rv != KIV_SUCCESS) {
                kiv::file_unlock_mutex(file);
                *nbytes = 0;
                return rv;
            }
            kiv_off_t end = 0;
            rv = kiv_file_seek(file, KIV_END, &end);
            if (rv != KIV_SUCCESS) {
                kiv::append_unlock(file, file_locked);
                kiv::file_unlock_mutex(file);
                *nbytes = 0;
                return rv;
            }
        }
        if (file->overlapped != nullptr) {
            kiv::overlapped_at(file->overlapped, file->file_pos);
        }
    }
    ok = WriteFile(file->handle, buf, static_cast<DWORD>(*nbytes), &written, file->overlapped);
    kiv_status_t rv = KIV_SUCCESS;
    if (!ok) {
        const DWORD err = GetLastError();
        written = 0;
        if (err == ERROR_IO_PENDING && file->overlapped != nullptr) {
            rv = finish_pending_write(file, &written);
        } else {
            rv = kiv::write_failure_from(err);
        }
    }
    if (tracks_offset(file)) {
        file->file_pos += written;
    }
    if (!file->is_pipe && file->append) {
        kiv::append_unlock(file, file_locked);
        kiv::file_unlock_mutex(file);
    }
    *nbytes = written;
    return rv;
}

// The single-byte operations outside their fast path. An object shared by
// threads takes its mutex once for the byte when the buffer can serve it
// (as kiv_file_read and kiv_file_write would, with all their other work);
// its OVERLAPPED record must exist first, which the general path makes.
bool lock_for_byte(kiv_file_t *file) noexcept {
    if (!(file->flags & KIV_FOPEN_XTHREAD) || !file->buffered) {
        return false;
    }
    kiv::file_lock_mutex(file);
    if (file->overlapped == nullptr) {
        kiv::file_unlock_mutex(file);
        return false;
    }
    return true;
}

__attribute__((noinline)) kiv_status_t putc_slow(char ch, kiv_file_t *file) noexcept {
    if (lock_for_byte(file)) {
        const bool room = file->direction == 1 && file->buffer_pos < file->buffer_size;
        if (room) {
            file->buffer[file->buffer_pos++] = ch;
        }
        kiv::file_unlock_mutex(file);
        if (room) {
            return KIV_SUCCESS;
        }
    }
    kiv_size_t n = 1;
    return kiv_file_write(file, &ch, &n);
}

__attribute__((noinline)) kiv_status_t getc_slow(char *ch, kiv_file_t *file) noexcept {
    if (lock_for_byte(file)) {
        const bool ready =
            file->unget_char == -1 && file->direction == 0 && file->buffer_pos < file->buffer_fill;
        if (ready) {
            *ch = file->buffer[file->buffer_pos++];
        }
        kiv::file_unlock_mutex(file);
        if (ready) {
            return KIV_SUCCESS;
        }
    }
    kiv_size_t n = 1;
    const kiv_status_t rv = kiv_file_read(file, ch, &n);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (n == 0) {
        file->eof_hit = 1;
        return KIV_EOF;
    }
    return KIV_SUCCESS;
}

}  // namespace

namespace kiv {

kiv_status_t read_with_timeout(kiv_file_t *file, void *buf, kiv_size_t len, kiv_size_t *nread) noexcept {
    *nread = 0;
    if (file->timeout == 0 && file->is_pipe) {
        DWORD avail = 0;
        if (!PeekNamedPipe(file->handle, nullptr, 0, nullptr, &avail, nullptr)) {
            const DWORD err = GetLastError();
            return err == ERROR_BROKEN_PIPE ? KIV_EOF : failure_from(err);
        }
        if (avail == 0) {
            return KIV_EAGAIN;
        }
        if (len > avail) {
            len = avail;
        }
    }
    if (tracks_offset(file)) {
        overlapped_at(file->overlapped, file->file_pos);
    }
    DWORD got = 0;
    DWORD err = 0;
    kiv_status_t rv = KIV_SUCCESS;
    if (!ReadFile(file->handle, buf, static_cast<DWORD>(len), &got, file->overlapped)) {
        err = GetLastError();
        got = 0;
        if (err == ERROR_IO_PENDING && file->overlapped != nullptr) {
            DWORD w;
            do {
                w = WaitForSingleObject(file->overlapped->hEvent, read_wait_ms(file->timeout));
            } while (w == WAIT_ABANDONED);
            if (w != WAIT_OBJECT_0) {
                CancelIo(file->handle);
            }
            if (GetOverlappedResult(file->handle, file->overlapped, &got, TRUE)) {
                err = 0;
            } else {
                err = GetLastError();
                rv = failure_from(err);
                if ((err == ERROR_IO_INCOMPLETE || err == ERROR_OPERATION_ABORTED) && w == WAIT_TIMEOUT) {
                    rv = KIV_TIMEUP;
                }
            }
        } else {
            rv = failure_from(err);
        }
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
            rv = KIV_EOF;
        }
    }
    if (rv == KIV_SUCCESS && got == 0) {
        rv = KIV_EOF;
    }
    if (got > 0) {
        // Bytes that arrived count even when the transfer ended badly: they
        // are gone from a pipe.
        rv = KIV_SUCCESS;
        if (tracks_offset(file)) {
            file->file_pos += got;
        }
    }
    *nread = got;
    return rv;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_read(kiv_file_t *file, void *buf, kiv_size_t *len) {
    if (kiv::file_has_no_handle(file)) {
        *len = 0;
        return KIV_EBADF;
    }
    if (*len == 0) {
        return KIV_SUCCESS;
    }
    kiv_status_t rv = ensure_overlapped(file);
    if (rv != KIV_SUCCESS) {
        *len = 0;
        return rv;
    }
    char *dst = static_cast<char *>(buf);
    kiv_size_t wanted = *len;
    kiv_size_t pushed_back = 0;
    if (file->unget_char != -1) {
        *dst++ = static_cast<char>(file->unget_char);
        file->unget_char = -1;
        pushed_back = 1;
        if (--wanted == 0) {
            *len = 1;
            return KIV_SUCCESS;
        }
    }

    kiv_size_t n = 0;
    if (file->buffered) {
        kiv::XthreadGuard guard(file);
        rv = kiv::buffered_read(file, dst, wanted, &n);
    } else {
        TransferGuard guard(file);
        rv = kiv::read_with_timeout(file, dst, wanted, &n);
        if (rv == KIV_EOF) {
            file->eof_hit = 1;
        }
    }
    *len = n + pushed_back;
    // The pushed-back byte has been delivered: the condition that stopped
    // the rest is reported by the next read, as for any short read.
    if (pushed_back != 0 && n == 0) {
        rv = KIV_SUCCESS;
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_file_write(kiv_file_t *file, const void *buf, kiv_size_t *nbytes) {
    if (kiv::file_has_no_handle(file)) {
        *nbytes = 0;
        return KIV_EBADF;
    }
    const kiv_status_t rv = ensure_overlapped(file);
    if (rv != KIV_SUCCESS) {
        *nbytes = 0;
        return rv;
    }
    if (file->buffered) {
        kiv::XthreadGuard guard(file);
        return kiv::buffered_write(file, static_cast<const char *>(buf), *nbytes, nbytes);
    }
    TransferGuard guard(file);
    return unbuffered_write(file, buf, nbytes);
}

KIV_DECLARE(kiv_status_t)
kiv_file_writev(kiv_file_t *file, const kiv_iovec_t *vec, kiv_size_t nvec, kiv_size_t *nbytes) {
    *nbytes = 0;
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    for (kiv_size_t i = 0; i < nvec; ++i) {
        kiv_size_t n = vec[i].len;
        const kiv_status_t rv = kiv_file_write(file, vec[i].base, &n);
        *nbytes += n;
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        // After a short write the next element would land where the rest
        // of this one belongs; the caller (or kiv_file_writev_full) goes on
        // from the count.
        if (n < vec[i].len) {
            break;
        }
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_putc(char ch, kiv_file_t *file) {
    // The common case of a single-threaded buffered object stays out of the
    // general write path, and out of any stack frame: the rest is another
    // function.
    if (file->buffered && file->direction == 1 && file->buffer_pos < file->buffer_size &&
        !(file->flags & KIV_FOPEN_XTHREAD) && !kiv::file_has_no_handle(file)) {
        file->buffer[file->buffer_pos++] = ch;
        return KIV_SUCCESS;
    }
    return putc_slow(ch, file);
}

KIV_DECLARE(kiv_status_t) kiv_file_getc(char *ch, kiv_file_t *file) {
    if (file->buffered && file->unget_char == -1 && file->buffer_pos < file->buffer_fill &&
        !(file->flags & KIV_FOPEN_XTHREAD) && !kiv::file_has_no_handle(file)) {
        *ch = file->buffer[file->buffer_pos++];
        return KIV_SUCCESS;
    }
    return getc_slow(ch, file);
}

KIV_DECLARE(kiv_status_t) kiv_file_ungetc(char ch, kiv_file_t *file) {
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    file->unget_char = static_cast<unsigned char>(ch);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_puts(const char *str, kiv_file_t *file) {
    return kiv_file_write_full(file, str, std::strlen(str), nullptr);
}

}  // extern "C"
