// What both sendfile paths share: the socket's sendfile state, the wait for
// a transfer under way, the choice of path, and the calls with no file
// bytes, which both paths answer alike.
#include <atomic>
#include <cstdlib>

#include "internal/error.h"
#include "memory/cleanup.h"
#include "network/sendfile_internal.h"

namespace {

// The I/O status of a transfer under way (STATUS_PENDING).
constexpr ULONG_PTR kStatusPending = 0x103;
// How long to wait for a cancelled transfer before cancelling it again.
constexpr DWORD kCancelRetryMs = 100;

std::atomic<kiv::SendfilePath> forced_path{kiv::SendfilePath::kChosen};

kiv_status_t state_cleanup(void *sock) {
    kiv::sendfile_state_release(static_cast<kiv_socket_t *>(sock));
    return KIV_SUCCESS;
}

// Ends a transfer whose wait ran out: cancels it and waits until the
// system has let go of the buffers. *bytes is what really went out; true
// when the transfer had completed in full after all.
bool cancel_transfer(kiv_socket_t *sock, DWORD *bytes) noexcept {
    OVERLAPPED *ov = sock->overlapped;
    // Under Wine a cancel that arrives while the transfer is between two
    // sends can be missed, and the transfer then runs on as long as the
    // peer does not read: the cancel is repeated until the transfer ends.
    do {
        CancelIo(reinterpret_cast<HANDLE>(sock->os_sock));
        WaitForSingleObject(ov->hEvent, kCancelRetryMs);
    } while (!HasOverlappedIoCompleted(ov));
    DWORD flags = 0;
    const BOOL done = WSAGetOverlappedResult(sock->os_sock, ov, bytes, FALSE, &flags);
    if (!done) {
        *bytes = static_cast<DWORD>(ov->InternalHigh);
    }
    return done != FALSE;
}

// Whether TransmitFile runs here without the limits of client editions
// (two transfers at a time across the system) and without keeping what it
// sent: server editions only. Asked once.
bool transmitfile_pays() noexcept {
    static const bool server = [] {
        OSVERSIONINFOEXW v{};
        v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const BOOL ok = GetVersionExW(reinterpret_cast<OSVERSIONINFOW *>(&v));
#pragma GCC diagnostic pop
        return ok && v.wProductType != VER_NT_WORKSTATION;
    }();
    return server;
}

}  // namespace

namespace kiv {

kiv_status_t sendfile_state_make(kiv_socket_t *sock) noexcept {
    if (sock->overlapped != nullptr) {
        return KIV_SUCCESS;
    }
    auto *state = static_cast<SendfileState *>(kiv_pcalloc(sock->pool, sizeof(SendfileState)));
    if (state == nullptr) {
        return KIV_ENOMEM;
    }
    state->ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (state->ov.hEvent == nullptr) {
        return os_failure();
    }
    // The socket's own cleanup releases the state too; this one serves
    // wrapped sockets, which have none. Both may run: the second finds
    // nothing left.
    if (cleanup_register(sock->pool, sock, state_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        CloseHandle(state->ov.hEvent);
        return KIV_ENOMEM;
    }
    sock->overlapped = &state->ov;
    return KIV_SUCCESS;
}

void sendfile_state_release(kiv_socket_t *sock) noexcept {
    SendfileState *state = sendfile_state(sock);
    if (state == nullptr) {
        return;
    }
    sock->overlapped = nullptr;
    CloseHandle(state->ov.hEvent);
    std::free(state->buffer);
    state->buffer = nullptr;
    state->capacity = 0;
}

DWORD sendfile_wait_ms(const kiv_socket_t *sock) noexcept {
    if (sock->timeout < 0) {
        return INFINITE;
    }
    // timeout_ms is what the socket's timeout became for Winsock: at
    // least 1 for any positive timeout.
    return sock->timeout == 0 ? 0 : static_cast<DWORD>(sock->timeout_ms);
}

void sendfile_overlapped_at(kiv_socket_t *sock, kiv_off_t pos) noexcept {
    OVERLAPPED *ov = sock->overlapped;
    ov->Offset = static_cast<DWORD>(static_cast<kiv_uint64_t>(pos));
    ov->OffsetHigh = static_cast<DWORD>(static_cast<kiv_uint64_t>(pos) >> 32);
    // Pending until the system says otherwise: a wake-up of the event is
    // checked against it.
    ov->Internal = kStatusPending;
    ov->InternalHigh = 0;
}

kiv_status_t sendfile_finish(kiv_socket_t *sock, DWORD *moved) noexcept {
    OVERLAPPED *ov = sock->overlapped;
    const DWORD wait_ms = sendfile_wait_ms(sock);
    *moved = 0;
    DWORD w = WaitForSingleObject(ov->hEvent, wait_ms);
    // A transfer that completed at once leaves the auto-reset event set;
    // that wake-up is not the end of this one. (Not resetting the event
    // before every transfer saves a system call each.)
    while (w == WAIT_OBJECT_0 && !HasOverlappedIoCompleted(ov)) {
        w = WaitForSingleObject(ov->hEvent, wait_ms);
    }
    if (w == WAIT_OBJECT_0) {
        DWORD flags = 0;
        DWORD bytes = 0;
        if (!WSAGetOverlappedResult(sock->os_sock, ov, &bytes, TRUE, &flags)) {
            return net_failure();
        }
        *moved = bytes;
        return KIV_SUCCESS;
    }
    if (w == WAIT_TIMEOUT || w == WAIT_ABANDONED) {
        return cancel_transfer(sock, moved) ? KIV_SUCCESS : KIV_FROM_OS_ERROR(WAIT_TIMEOUT);
    }
    const kiv_status_t rv = os_failure();
    cancel_transfer(sock, moved);
    return rv;
}

void sendfile_mark_disconnected(kiv_socket_t *sock) noexcept {
    sock->disconnected = 1;
    sock->os_sock = INVALID_SOCKET;
}

kiv_status_t sendfile_send_list(kiv_socket_t *sock, const kiv_iovec_t *vec, kiv_int32_t count,
                                kiv_size_t *total, bool *whole) noexcept {
    kiv_size_t sent = 0;
    const kiv_status_t rv = kiv_socket_sendv(sock, vec, count, &sent);
    *total += sent;
    kiv_uint64_t wanted = 0;
    for (kiv_int32_t i = 0; i < count; ++i) {
        wanted += vec[i].len;
    }
    *whole = sent >= wanted;
    return rv;
}

kiv_status_t sendfile_send_gather(kiv_socket_t *sock, GatherList *g, DWORD *sent) noexcept {
    *sent = 0;
    if (g->size() == 0) {
        return KIV_SUCCESS;
    }
    if (sock->timeout > 0) {
        sendfile_overlapped_at(sock, 0);
        if (WSASend(sock->os_sock, g->data(), g->size(), sent, 0, sock->overlapped, nullptr) == 0) {
            return KIV_SUCCESS;
        }
        const kiv_status_t rv = net_failure();
        if (rv != KIV_FROM_OS_ERROR(WSA_IO_PENDING)) {
            *sent = 0;
            return rv;
        }
        return sendfile_finish(sock, sent);
    }
    if (WSASend(sock->os_sock, g->data(), g->size(), sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
        *sent = 0;
        return net_failure();
    }
    return KIV_SUCCESS;
}

kiv_status_t sendfile_send_apart(kiv_socket_t *sock, const kiv_iovec_t *vec, kiv_int32_t count,
                                 kiv_size_t *total, bool *whole) noexcept {
    if (sock->timeout <= 0) {
        return sendfile_send_list(sock, vec, count, total, whole);
    }
    GatherList g(static_cast<std::size_t>(count));
    if (!g.ok()) {
        *whole = false;
        return KIV_ENOMEM;
    }
    g.add_list(vec, count);
    DWORD sent = 0;
    const kiv_status_t rv = sendfile_send_gather(sock, &g, &sent);
    *total += sent;
    *whole = sent >= iovec_bytes(vec, count);
    return rv;
}

void sendfile_force_path(SendfilePath path) noexcept {
    forced_path.store(path, std::memory_order_relaxed);
}

SendfilePath sendfile_path() noexcept {
    const SendfilePath forced = forced_path.load(std::memory_order_relaxed);
    if (forced != SendfilePath::kChosen) {
        return forced;
    }
    return transmitfile_pays() ? SendfilePath::kTransmitFile : SendfilePath::kCopying;
}

kiv_status_t socket_sendfile(kiv_socket_t *sock, kiv_file_t *file, kiv_hdtr_t *hdtr, kiv_off_t *offset,
                             kiv_size_t *len, kiv_int32_t flags) noexcept {
    if (kiv_os_level < KIV_WIN_NT) {
        return KIV_ENOTIMPL;
    }
    const kiv_size_t count = *len;
    *len = 0;
    // A closed (or disconnected) socket has no cleanup left that would
    // release the state a transfer makes.
    if (sock->os_sock == INVALID_SOCKET) {
        return KIV_FROM_OS_ERROR(WSAENOTSOCK);
    }
    // A closed file keeps INVALID_HANDLE_VALUE, which is also the process's
    // own pseudo-handle: it is refused before any read is tried.
    kiv_os_file_t handle = INVALID_HANDLE_VALUE;
    if (file == nullptr || kiv_os_file_get(&handle, file) != KIV_SUCCESS || handle == INVALID_HANDLE_VALUE ||
        handle == nullptr) {
        return KIV_EBADF;
    }
    SendfileJob job{};
    job.sock = sock;
    job.file = file;
    if (hdtr != nullptr && hdtr->header_count > 0) {
        job.headers = hdtr->headers;
        job.nheaders = hdtr->header_count;
    }
    if (hdtr != nullptr && hdtr->trailer_count > 0) {
        job.trailers = hdtr->trailers;
        job.ntrailers = hdtr->trailer_count;
    }
    job.pos = *offset;
    job.count = count;
    job.disconnect = (flags & KIV_SENDFILE_DISCONNECT_SOCKET) != 0;

    if (count == 0) {
        bool whole = true;
        if (job.nheaders > 0) {
            if (const kiv_status_t rv = sendfile_send_list(sock, job.headers, job.nheaders, len, &whole);
                rv != KIV_SUCCESS || !whole) {
                return rv;  // a short send is success; the count tells where it stopped
            }
        }
        if (job.ntrailers > 0) {
            return sendfile_send_list(sock, job.trailers, job.ntrailers, len, &whole);
        }
        return KIV_SUCCESS;
    }
    if (const kiv_status_t rv = sendfile_state_make(sock); rv != KIV_SUCCESS) {
        return rv;
    }
    return sendfile_path() == SendfilePath::kTransmitFile ? sendfile_transmit(job, len)
                                                          : sendfile_copy(job, len);
}

}  // namespace kiv
