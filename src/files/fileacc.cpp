// Accessors of file objects, wrapping of native handles, the standard
// streams, and keyed user data.
#include "files/file_internal.h"
#include "memory/cleanup.h"

namespace {

kiv_status_t open_std(kiv_file_t **thefile, DWORD which, kiv_int32_t flags, kiv_pool_t *pool) {
    // A process without this stream answers null without setting the last
    // error; reset it so that nothing stale is reported later.
    SetLastError(0);
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr) {
        handle = INVALID_HANDLE_VALUE;
    }
    return kiv::file_put(thefile, handle, flags, pool);
}

}  // namespace

namespace kiv {

kiv_status_t file_flush_cleanup(void *thefile) {
    auto *file = static_cast<kiv_file_t *>(thefile);
    if (file->handle == INVALID_HANDLE_VALUE) {
        return KIV_SUCCESS;  // closed, or moved to another object
    }
    return file_flush_locked(file);
}

kiv_status_t file_put(kiv_file_t **thefile, kiv_os_file_t handle, kiv_int32_t flags, kiv_pool_t *pool) {
    auto *file = static_cast<kiv_file_t *>(kiv_pcalloc(pool, sizeof(kiv_file_t)));
    if (file == nullptr) {
        return KIV_ENOMEM;
    }
    file->pool = pool;
    file->handle = handle;
    file->unget_char = -1;
    file->timeout = -1;
    file->flags = flags;
    *thefile = file;
    if (flags & KIV_FOPEN_APPEND) {
        file->append = 1;
    }
    if (flags & KIV_FOPEN_BUFFERED) {
        // A buffered object without its buffer would write through a null
        // pointer on its first transfer.
        file->buffer = static_cast<char *>(kiv_palloc(pool, KIV_FILE_BUFSIZE));
        if (file->buffer == nullptr) {
            return KIV_ENOMEM;
        }
        file->buffered = 1;
        file->buffer_size = KIV_FILE_BUFSIZE;
        // A buffered object tracks the offset itself, starting where the
        // caller left the handle (pipes and devices have none to ask for).
        if (!(flags & KIV_FOPEN_XTHREAD)) {
            kiv::handle_seek(handle, 0, FILE_CURRENT, &file->file_pos);
        }
    }
    if (file->buffered || file->append || (flags & KIV_FOPEN_XTHREAD)) {
        const kiv_status_t rv = kiv_thread_mutex_create(&file->mutex, KIV_THREAD_MUTEX_DEFAULT, pool);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    if (file->buffered) {
        // Nothing closes the caller's handle, but bytes still in the buffer
        // when the pool goes must reach it, as they would on a close.
        const kiv_status_t rv = cleanup_register(pool, file, file_flush_cleanup, kiv_pool_cleanup_null);
        if (rv != KIV_SUCCESS) {
            if (file->mutex != nullptr) {
                kiv_thread_mutex_destroy(file->mutex);
                file->mutex = nullptr;
            }
            return rv;
        }
    }
    return KIV_SUCCESS;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_os_file_get(kiv_os_file_t *thefile, kiv_file_t *file) {
    // The value is stored either way (INVALID_HANDLE_VALUE for a closed
    // object), but must not be taken for a handle.
    *thefile = file != nullptr ? file->handle : INVALID_HANDLE_VALUE;
    return kiv::file_has_no_handle(file) ? KIV_EBADF : KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_os_file_put(kiv_file_t **file, kiv_os_file_t *thefile, kiv_int32_t flags, kiv_pool_t *pool) {
    // Only the standard-stream calls may mark an object as a standard
    // stream, whose close goes to the run time's descriptors.
    return kiv::file_put(file, *thefile, flags & ~KIV_STD_FLAGS, pool);
}

KIV_DECLARE(kiv_status_t)
kiv_file_open_flags_stdin(kiv_file_t **thefile, kiv_int32_t flags, kiv_pool_t *pool) {
    flags = (flags & ~KIV_STD_FLAGS) | KIV_STDIN_FLAG | KIV_FOPEN_READ;
    return open_std(thefile, STD_INPUT_HANDLE, flags, pool);
}

KIV_DECLARE(kiv_status_t)
kiv_file_open_flags_stdout(kiv_file_t **thefile, kiv_int32_t flags, kiv_pool_t *pool) {
    flags = (flags & ~KIV_STD_FLAGS) | KIV_STDOUT_FLAG | KIV_FOPEN_WRITE;
    return open_std(thefile, STD_OUTPUT_HANDLE, flags, pool);
}

KIV_DECLARE(kiv_status_t)
kiv_file_open_flags_stderr(kiv_file_t **thefile, kiv_int32_t flags, kiv_pool_t *pool) {
    flags = (flags & ~KIV_STD_FLAGS) | KIV_STDERR_FLAG | KIV_FOPEN_WRITE;
    return open_std(thefile, STD_ERROR_HANDLE, flags, pool);
}

KIV_DECLARE(kiv_status_t) kiv_file_open_stdin(kiv_file_t **thefile, kiv_pool_t *pool) {
    return kiv_file_open_flags_stdin(thefile, 0, pool);
}

KIV_DECLARE(kiv_status_t) kiv_file_open_stdout(kiv_file_t **thefile, kiv_pool_t *pool) {
    return kiv_file_open_flags_stdout(thefile, 0, pool);
}

KIV_DECLARE(kiv_status_t) kiv_file_open_stderr(kiv_file_t **thefile, kiv_pool_t *pool) {
    return kiv_file_open_flags_stderr(thefile, 0, pool);
}

KIV_DECLARE(kiv_status_t) kiv_file_eof(kiv_file_t *file) {
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    return file->eof_hit == 1 ? KIV_EOF : KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_inherit_set(kiv_file_t *file) {
    return kiv::file_has_no_handle(file) ? KIV_EBADF : KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_inherit_unset(kiv_file_t *file) {
    return kiv::file_has_no_handle(file) ? KIV_EBADF : KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_name_get(const char **new_path, kiv_file_t *file) {
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    *new_path = file->fname;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_int32_t) kiv_file_flags_get(kiv_file_t *file) {
    return file->flags;
}

KIV_DECLARE(kiv_pool_t *) kiv_file_pool_get(const kiv_file_t *file) {
    return file->pool;
}

KIV_DECLARE(kiv_status_t) kiv_file_data_get(void **data, const char *key, kiv_file_t *file) {
    return kiv_pool_userdata_get(data, key, file->pool);
}

KIV_DECLARE(kiv_status_t)
kiv_file_data_set(kiv_file_t *file, void *data, const char *key, kiv_status_t (*cleanup)(void *)) {
    return kiv_pool_userdata_set(data, key, cleanup, file->pool);
}

}  // extern "C"
