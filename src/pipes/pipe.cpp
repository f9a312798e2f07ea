// Pipes: anonymous pipes as two file objects whose ends each wait or do
// not, pipe timeouts, and wrapping of native pipe handles.
#include "files/file_internal.h"
#include "pipes/pipe_internal.h"

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/os_put.h"
#include "kiv_pipes.h"
#include "memory/cleanup.h"

namespace {

// Makes the end one that does not wait: an OVERLAPPED record with the
// given event, timeout 0.
kiv_status_t make_nonblocking(kiv_file_t *end, HANDLE event) noexcept {
    auto *ov = static_cast<OVERLAPPED *>(kiv_pcalloc(end->pool, sizeof(OVERLAPPED)));
    if (ov == nullptr) {
        kiv::report_nomem(end->pool);
        return KIV_ENOMEM;
    }
    ov->hEvent = event;
    end->overlapped = ov;
    end->timeout = 0;
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_pipe_create(kiv_file_t **in, kiv_file_t **out, kiv_pool_t *pool) {
    return kiv_file_pipe_create_ex(in, out, KIV_FULL_BLOCK, pool);
}

KIV_DECLARE(kiv_status_t)
kiv_file_pipe_create_ex(kiv_file_t **in, kiv_file_t **out, kiv_int32_t blocking, kiv_pool_t *pool) {
    const bool read_nonblocking = blocking == KIV_FULL_NONBLOCK || blocking == KIV_WRITE_BLOCK;
    const bool write_nonblocking = blocking == KIV_FULL_NONBLOCK || blocking == KIV_READ_BLOCK;

    // Everything is made before anything is handed over: a failure at any
    // step closes the events and pipe handles made so far.
    kiv::UniqueHandle read_event;
    kiv::UniqueHandle write_event;
    if (read_nonblocking) {
        read_event.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        if (!read_event) {
            return kiv::os_failure();
        }
    }
    if (write_nonblocking) {
        write_event.reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        if (!write_event) {
            return kiv::os_failure();
        }
    }
    HANDLE rh = INVALID_HANDLE_VALUE;
    HANDLE wh = INVALID_HANDLE_VALUE;
    kiv_status_t rv = kiv::pipe_pair_create(read_nonblocking, write_nonblocking, &rh, &wh);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    kiv::UniqueHandle read_handle(rh);
    kiv::UniqueHandle write_handle(wh);

    kiv_file_t *rd = kiv::pipe_end_alloc(pool);
    kiv_file_t *wr = kiv::pipe_end_alloc(pool);
    if (rd == nullptr || wr == nullptr) {
        return KIV_ENOMEM;
    }
    if ((read_nonblocking && (rv = make_nonblocking(rd, read_event.get())) != KIV_SUCCESS) ||
        (write_nonblocking && (rv = make_nonblocking(wr, write_event.get())) != KIV_SUCCESS)) {
        return rv;
    }
    // Without their cleanups the pool would never close the ends. They are
    // registered while the wrappers still hold every handle, so that a
    // failure closes them here; the cleanups only run at a clear.
    rv = kiv::cleanup_register_both(pool, rd, wr, kiv::file_cleanup, kiv_pool_cleanup_null);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    read_event.release();
    write_event.release();
    rd->handle = read_handle.release();
    wr->handle = write_handle.release();
    *in = rd;
    *out = wr;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_namedpipe_create(const char *, kiv_fileperms_t, kiv_pool_t *) {
    return KIV_ENOTIMPL;
}

KIV_DECLARE(kiv_status_t) kiv_file_pipe_timeout_set(kiv_file_t *thepipe, kiv_interval_time_t timeout) {
    if (kiv::file_has_no_handle(thepipe)) {
        return KIV_EBADF;
    }
    if (timeout == -1) {
        thepipe->timeout = -1;
        return KIV_SUCCESS;
    }
    if (!thepipe->is_pipe) {
        return KIV_ENOTIMPL;
    }
    if (timeout != 0 && thepipe->overlapped == nullptr) {
        return KIV_EINVAL;
    }
    // On an end that does not wait every other negative value means no
    // limit too; storing -1 keeps the read and write paths, which tell -1
    // from other values, in agreement.
    thepipe->timeout = timeout < 0 ? -1 : timeout;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_pipe_timeout_get(kiv_file_t *thepipe, kiv_interval_time_t *timeout) {
    if (kiv::file_has_no_handle(thepipe)) {
        return KIV_EBADF;
    }
    *timeout = thepipe->timeout;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_os_pipe_put_ex(kiv_file_t **file, kiv_os_file_t *thefile, int register_cleanup, kiv_pool_t *pool) {
    // Always a new object: *file is only written, never read, so a caller
    // may pass an uninitialised pointer as for kiv_os_file_put.
    kiv_file_t *end = nullptr;
    const kiv_status_t rv = kiv::os_put<&kiv_file_t::handle>(&end, thefile, pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    end->is_pipe = 1;
    end->timeout = -1;
    end->unget_char = -1;
    // Without the cleanup the caller would believe the pool closes the
    // handle; the handle stays the caller's when it cannot be recorded.
    if (register_cleanup &&
        kiv::cleanup_register(pool, end, kiv::file_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        return KIV_ENOMEM;
    }
    *file = end;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_os_pipe_put(kiv_file_t **file, kiv_os_file_t *thefile, kiv_pool_t *pool) {
    return kiv_os_pipe_put_ex(file, thefile, 0, pool);
}

}  // extern "C"
