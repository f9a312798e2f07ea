// Duplicating file objects, redirecting the standard streams, and moving an
// open file to another pool.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/file_internal.h"
#include "internal/error.h"
#include "internal/failure.h"
#include "internal/handle.h"
#include "kiv_strings.h"
#include "memory/cleanup.h"

namespace {

// Flags of a copy: without the standard-stream field and KIV_INHERIT.
constexpr kiv_int32_t kNotStdNorInherit = static_cast<kiv_int32_t>(0xF8FFFFFFu);
// Without the standard-stream field.
constexpr kiv_int32_t kNotStd = static_cast<kiv_int32_t>(0xF9FFFFFFu);

kiv_status_t duplicate(HANDLE from, HANDLE *to) noexcept {
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, from, self, to, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

// A copy reads and writes like its original: a pipe end keeps its pipe
// flag and its timeout (a zero timeout would turn a blocking read into a
// polling one, and an overlapped disk read into an instant time-out), and
// an overlapped handle gets an OVERLAPPED record of its own, with an event
// when the original's has one.
kiv_status_t copy_transfer_state(kiv_file_t *to, const kiv_file_t *from) noexcept {
    to->is_pipe = from->is_pipe;
    to->timeout = from->timeout;
    if (from->overlapped == nullptr) {
        return KIV_SUCCESS;
    }
    if (from->overlapped->hEvent != nullptr) {
        return kiv::file_overlapped_create(to);
    }
    to->overlapped = static_cast<OVERLAPPED *>(kiv_pcalloc(to->pool, sizeof(OVERLAPPED)));
    return to->overlapped != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
}

struct StdStream {
    int fd;
    FILE *stream;
    int mode;
};

StdStream std_stream(kiv_int32_t field) noexcept {
    switch (field) {
        case KIV_STDERR_FLAG: return {2, stderr, _O_WRONLY | _O_BINARY};
        case KIV_STDOUT_FLAG: return {1, stdout, _O_WRONLY | _O_BINARY};
        default: return {0, stdin, _O_RDONLY | _O_BINARY};
    }
}

// Makes descriptor fd of the run time (and with it the process's standard
// handle) a duplicate of handle; *result is the new standard handle.
kiv_status_t replace_std_stream(kiv_int32_t field, HANDLE handle, HANDLE *result) noexcept {
    const StdStream s = std_stream(field);
    std::fflush(s.stream);
    std::setvbuf(s.stream, nullptr, _IONBF, 0);
    if (s.fd != 0 && !_isatty(s.fd)) {
        _commit(s.fd);
    }
    HANDLE raw;
    kiv_status_t rv = duplicate(handle, &raw);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    kiv::UniqueHandle dup(raw);
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup.get()), s.mode);
    if (fd == -1) {
        return kiv::errno_failure(errno, KIV_EBADF);
    }
    // The descriptor owns the handle now; closing it closes the handle.
    dup.release();
    // _dup2 also sets the process's standard handle and closes the old one.
    if (_dup2(fd, s.fd) == -1) {
        rv = kiv::errno_failure(errno, KIV_EBADF);
        _close(fd);
        return rv;
    }
    _close(fd);
    _setmode(s.fd, _O_BINARY);
    *result = reinterpret_cast<HANDLE>(_get_osfhandle(s.fd));
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_dup(kiv_file_t **new_file, kiv_file_t *old_file, kiv_pool_t *p) {
    if (kiv::file_has_no_handle(old_file)) {
        return KIV_EBADF;
    }
    HANDLE raw;
    kiv_status_t rv = duplicate(old_file->handle, &raw);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // Held until the copy is complete: every failure below closes it.
    kiv::UniqueHandle dup(raw);
    auto *file = static_cast<kiv_file_t *>(kiv_pcalloc(p, sizeof(kiv_file_t)));
    if (file == nullptr) {
        return KIV_ENOMEM;
    }
    file->handle = dup.get();
    file->flags = old_file->flags & kNotStdNorInherit;
    file->pool = p;
    file->fname = old_file->fname != nullptr ? kiv_pstrdup(p, old_file->fname) : nullptr;
    file->append = old_file->append;
    file->buffered = 0;
    file->unget_char = old_file->unget_char;
    // A copy of an object that several threads may use needs a mutex of its
    // own; without one its transfers would race. It is made before the
    // transfer state, whose event would otherwise need closing by hand.
    if (old_file->mutex != nullptr) {
        rv = kiv_thread_mutex_create(&file->mutex, KIV_THREAD_MUTEX_DEFAULT, p);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    rv = copy_transfer_state(file, old_file);
    if (rv != KIV_SUCCESS) {
        if (file->mutex != nullptr) {
            kiv_thread_mutex_destroy(file->mutex);
        }
        return rv;
    }
    // Without its cleanup the pool would never close the copy.
    if (kiv::cleanup_register(p, file, kiv::file_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        if (file->overlapped != nullptr && file->overlapped->hEvent != nullptr) {
            CloseHandle(file->overlapped->hEvent);
        }
        if (file->mutex != nullptr) {
            kiv_thread_mutex_destroy(file->mutex);
        }
        return KIV_ENOMEM;
    }
    file->handle = dup.release();
    *new_file = file;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_dup2(kiv_file_t *new_file, kiv_file_t *old_file, kiv_pool_t *) {
    // The target may be closed (it is given a handle again); the source may
    // not.
    if (new_file == nullptr || kiv::file_has_no_handle(old_file)) {
        return KIV_EBADF;
    }
    // The target's pending writes belong to the file it refers to now; they
    // must reach it before the handle is replaced and the buffer dropped.
    if (new_file->buffered) {
        const kiv_status_t rv = kiv::file_flush_locked(new_file);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }

    // The mutex lives as long as the object it guards, so it comes from the
    // object's own pool. It is made first: once the handle is replaced there
    // is no way back, and a target that several threads may use must not
    // end up without one.
    kiv_thread_mutex_t *mutex = nullptr;
    if (old_file->mutex != nullptr && new_file->mutex == nullptr) {
        const kiv_status_t rv = kiv_thread_mutex_create(&mutex, KIV_THREAD_MUTEX_DEFAULT, new_file->pool);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    const auto drop_mutex = [mutex](kiv_status_t why) noexcept {
        if (mutex != nullptr) {
            kiv_thread_mutex_destroy(mutex);
        }
        return why;
    };

    const kiv_int32_t std_field = new_file->flags & KIV_STD_FLAGS;
    HANDLE handle;
    kiv_int32_t flags;
    if (std_field != 0) {
        const kiv_status_t rv = replace_std_stream(std_field, old_file->handle, &handle);
        if (rv != KIV_SUCCESS) {
            return drop_mutex(rv);
        }
        flags = std_field | (old_file->flags & kNotStd) | KIV_INHERIT;
    } else {
        const kiv_status_t rv = duplicate(old_file->handle, &handle);
        if (rv != KIV_SUCCESS) {
            return drop_mutex(rv);
        }
        flags = old_file->flags & kNotStdNorInherit;
        if (new_file->handle != nullptr && new_file->handle != INVALID_HANDLE_VALUE) {
            CloseHandle(new_file->handle);
        }
    }

    if (new_file->overlapped != nullptr && new_file->overlapped->hEvent != nullptr) {
        CloseHandle(new_file->overlapped->hEvent);
    }
    new_file->overlapped = nullptr;
    new_file->flags = flags;
    new_file->handle = handle;
    new_file->fname = old_file->fname != nullptr ? kiv_pstrdup(new_file->pool, old_file->fname) : nullptr;
    new_file->append = old_file->append;
    new_file->buffered = 0;
    new_file->buffer_pos = 0;
    new_file->buffer_fill = 0;
    new_file->direction = 0;
    new_file->file_pos = 0;
    new_file->eof_hit = 0;
    new_file->caller_locked = 0;  // locks stay with the handle that was replaced
    new_file->unget_char = old_file->unget_char;
    if (mutex != nullptr) {
        new_file->mutex = mutex;
    }
    return copy_transfer_state(new_file, old_file);
}

KIV_DECLARE(kiv_status_t) kiv_file_setaside(kiv_file_t **new_file, kiv_file_t *old_file, kiv_pool_t *p) {
    if (kiv::file_has_no_handle(old_file)) {
        return KIV_EBADF;
    }
    auto *file = static_cast<kiv_file_t *>(kiv_palloc(p, sizeof(kiv_file_t)));
    if (file == nullptr) {
        return KIV_ENOMEM;
    }
    std::memcpy(file, old_file, sizeof(kiv_file_t));
    file->pool = p;
    if (old_file->buffered) {
        file->buffer = static_cast<char *>(kiv_palloc(p, old_file->buffer_size));
        if (file->buffer == nullptr) {
            return KIV_ENOMEM;
        }
        const kiv_size_t pending = old_file->direction == 1 ? old_file->buffer_pos : old_file->buffer_fill;
        std::memcpy(file->buffer, old_file->buffer, pending);
    }
    // The moved object needs a mutex of its own in the new pool; it is made
    // before anything is taken from the old object, so that a failure leaves
    // the old one whole and usable.
    kiv_thread_mutex_t *mutex = nullptr;
    if (old_file->mutex != nullptr) {
        const kiv_status_t rv = kiv_thread_mutex_create(&mutex, KIV_THREAD_MUTEX_DEFAULT, p);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    const auto drop_mutex = [mutex]() noexcept {
        if (mutex != nullptr) {
            kiv_thread_mutex_destroy(mutex);
        }
        return KIV_ENOMEM;
    };
    // The OVERLAPPED record lived in the old pool; the moved object takes
    // over its event in a record of its own.
    OVERLAPPED *overlapped = nullptr;
    if (old_file->overlapped != nullptr) {
        overlapped = static_cast<OVERLAPPED *>(kiv_palloc(p, sizeof(OVERLAPPED)));
        if (overlapped == nullptr) {
            return drop_mutex();
        }
    }
    // The name copy is part of the object, as for an open by name.
    if (old_file->fname != nullptr && (file->fname = kiv_pstrdup(p, old_file->fname)) == nullptr) {
        return drop_mutex();
    }
    // Without its cleanup the new pool would never close the handle. It is
    // the last step that can fail: everything after it moves state over.
    if (!(old_file->flags & KIV_FOPEN_NOCLEANUP) &&
        kiv::cleanup_register(p, file, kiv::file_cleanup, kiv::file_cleanup) != KIV_SUCCESS) {
        return drop_mutex();
    }
    if (overlapped != nullptr) {
        *overlapped = *old_file->overlapped;
        file->overlapped = overlapped;
        old_file->overlapped = nullptr;
    }
    file->mutex = mutex;
    if (old_file->mutex != nullptr) {
        kiv_thread_mutex_destroy(old_file->mutex);
        old_file->mutex = nullptr;
    }
    old_file->handle = INVALID_HANDLE_VALUE;
    kiv_pool_cleanup_kill(old_file->pool, old_file, kiv::file_cleanup);
    *new_file = file;
    return KIV_SUCCESS;
}

}  // extern "C"
