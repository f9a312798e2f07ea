// Sending a file through TransmitFile, with header and trailer data riding
// in the calls where they fit into one 4096-byte buffer. The file goes in
// segments of 64 KiB, each waited for within the socket's timeout; a wait
// that runs out cancels the transfer and waits for its end, since the
// system reads the buffers and the OVERLAPPED of this frame until then.
#include <mswsock.h>

#include <cstring>

#include "internal/error.h"
#include "kiv_files.h"
#include "network/socket_internal.h"

namespace {

constexpr kiv_size_t kHdtrBufSize = 4096;
constexpr kiv_size_t kSegment = 65536;
// The I/O status of a transfer under way (STATUS_PENDING).
constexpr ULONG_PTR kStatusPending = 0x103;
// How long to wait for a cancelled transfer before cancelling it again.
constexpr DWORD kCancelRetryMs = 100;

}  // namespace

namespace {

kiv_status_t make_overlapped(kiv_socket_t *sock) noexcept {
    if (sock->overlapped != nullptr) {
        return KIV_SUCCESS;
    }
    auto *ov = static_cast<OVERLAPPED *>(kiv_pcalloc(sock->pool, sizeof(OVERLAPPED)));
    if (ov == nullptr) {
        return KIV_ENOMEM;
    }
    ov->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (ov->hEvent == nullptr) {
        return kiv::os_failure();
    }
    sock->overlapped = ov;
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
        *bytes = static_cast<DWORD>(sock->overlapped->InternalHigh);
    }
    return done != FALSE;
}

kiv_status_t send_list(kiv_socket_t *sock, const kiv_iovec_t *vec, kiv_int32_t count,
                       kiv_size_t *total) noexcept {
    kiv_size_t sent = 0;
    const kiv_status_t rv = kiv_socket_sendv(sock, vec, count, &sent);
    *total += sent;
    return rv;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_socket_sendfile(kiv_socket_t *sock, kiv_file_t *file, kiv_hdtr_t *hdtr, kiv_off_t *offset,
                    kiv_size_t *len, kiv_int32_t flags) {
    if (kiv_os_level < KIV_WIN_NT) {
        return KIV_ENOTIMPL;
    }
    kiv_size_t remaining = *len;
    *len = 0;
    kiv_off_t pos = *offset;
    const kiv_int32_t nheaders = hdtr != nullptr && hdtr->header_count > 0 ? hdtr->header_count : 0;
    const kiv_int32_t ntrailers = hdtr != nullptr && hdtr->trailer_count > 0 ? hdtr->trailer_count : 0;

    if (remaining == 0) {
        if (nheaders > 0) {
            if (const kiv_status_t rv = send_list(sock, hdtr->headers, nheaders, len); rv != KIV_SUCCESS) {
                return rv;
            }
        }
        if (ntrailers > 0) {
            return send_list(sock, hdtr->trailers, ntrailers, len);
        }
        return KIV_SUCCESS;
    }

    kiv_os_file_t handle = INVALID_HANDLE_VALUE;
    kiv_os_file_get(&handle, file);

    TRANSMIT_FILE_BUFFERS tfb{};
    char buffer[kHdtrBufSize];
    // The bytes of buffer really taken: a single header element is passed
    // as it is and takes none, however long it is.
    kiv_size_t used = 0;
    bool use_tfb = false;
    if (nheaders > 0) {
        char *head = nullptr;
        kiv_size_t head_len = 0;
        if (kiv::collapse_iovec(&head, &head_len, hdtr->headers, nheaders, buffer, kHdtrBufSize) ==
            KIV_SUCCESS) {
            tfb.Head = head;
            tfb.HeadLength = static_cast<DWORD>(head_len);
            used = head == buffer ? head_len : 0;
            use_tfb = true;
        } else if (const kiv_status_t rv = send_list(sock, hdtr->headers, nheaders, len); rv != KIV_SUCCESS) {
            return rv;
        }
    }
    if (const kiv_status_t rv = make_overlapped(sock); rv != KIV_SUCCESS) {
        return rv;
    }

    bool trailers_later = false;
    bool disconnecting = false;
    kiv_status_t status = KIV_SUCCESS;
    while (remaining > 0) {
        DWORD dwflags = 0;
        kiv_size_t nbytes;
        // The call that carries the trailers (and a disconnect) ends the
        // loop, even when a file shorter than the count gave less.
        const bool last = remaining <= kSegment;
        if (!last) {
            nbytes = kSegment;
        } else {
            nbytes = remaining;
            if (ntrailers > 0) {
                char *tail = nullptr;
                kiv_size_t tail_len = 0;
                if (kiv::collapse_iovec(&tail, &tail_len, hdtr->trailers, ntrailers, buffer + used,
                                        kHdtrBufSize - used) == KIV_SUCCESS) {
                    tfb.Tail = tail;
                    tfb.TailLength = static_cast<DWORD>(tail_len);
                    use_tfb = true;
                } else {
                    trailers_later = true;
                }
            }
            if ((flags & KIV_SENDFILE_DISCONNECT_SOCKET) && !trailers_later) {
                dwflags = TF_DISCONNECT | TF_REUSE_SOCKET;
                disconnecting = true;
            }
        }
        OVERLAPPED *ov = sock->overlapped;
        ov->Offset = static_cast<DWORD>(static_cast<kiv_uint64_t>(pos));
        ov->OffsetHigh = static_cast<DWORD>(static_cast<kiv_uint64_t>(pos) >> 32);
        // Pending until the system says otherwise: a wake-up of the event
        // is checked against it below.
        ov->Internal = kStatusPending;
        ov->InternalHigh = 0;
        const DWORD extra = use_tfb ? tfb.HeadLength + tfb.TailLength : 0;
        DWORD moved = 0;
        if (TransmitFile(sock->os_sock, handle, static_cast<DWORD>(nbytes), 0, ov, use_tfb ? &tfb : nullptr,
                         dwflags)) {
            // Done at once; the record says how much went (less than asked
            // when the file is shorter).
            DWORD xflags = 0;
            if (!WSAGetOverlappedResult(sock->os_sock, ov, &moved, FALSE, &xflags)) {
                moved = static_cast<DWORD>(nbytes) + extra;
            }
        } else {
            status = kiv::net_failure();
            if (status == KIV_FROM_OS_ERROR(WSA_IO_PENDING)) {
                const DWORD wait_ms = sock->timeout < 0    ? INFINITE
                                      : sock->timeout == 0 ? 0
                                                           : kiv::timeout_to_ms(sock->timeout);
                DWORD w = WaitForSingleObject(ov->hEvent, wait_ms);
                // A transfer that completed at once leaves the auto-reset
                // event set; that wake-up is not the end of this one. (Not
                // resetting the event before every call saves a system call
                // per segment.)
                while (w == WAIT_OBJECT_0 && !HasOverlappedIoCompleted(ov)) {
                    w = WaitForSingleObject(ov->hEvent, wait_ms);
                }
                if (w == WAIT_OBJECT_0) {
                    DWORD xflags = 0;
                    if (WSAGetOverlappedResult(sock->os_sock, ov, &moved, TRUE, &xflags)) {
                        status = KIV_SUCCESS;
                    } else {
                        status = kiv::net_failure();
                    }
                } else if (w == WAIT_TIMEOUT || w == WAIT_ABANDONED) {
                    status = cancel_transfer(sock, &moved) ? KIV_SUCCESS : KIV_FROM_OS_ERROR(WAIT_TIMEOUT);
                    if (status != KIV_SUCCESS) {
                        *len += moved;
                    }
                } else {
                    status = kiv::os_failure();
                    DWORD gone = 0;
                    cancel_transfer(sock, &gone);
                    *len += gone;
                }
            }
        }
        if (status != KIV_SUCCESS) {
            break;
        }
        // Only file bytes count against what remains and move the offset.
        const kiv_size_t file_bytes = moved > extra ? moved - extra : 0;
        remaining -= file_bytes < remaining ? file_bytes : remaining;
        pos += static_cast<kiv_off_t>(file_bytes);
        *len += moved;
        if (use_tfb) {
            tfb = TRANSMIT_FILE_BUFFERS{};
            use_tfb = false;
        }
        if (last || file_bytes == 0) {
            break;  // the last call, or the file ended before the count did
        }
    }
    if (status != KIV_SUCCESS) {
        return status;
    }
    if (trailers_later) {
        if (const kiv_status_t rv = send_list(sock, hdtr->trailers, ntrailers, len); rv != KIV_SUCCESS) {
            return rv;
        }
    }
    if (disconnecting) {
        sock->disconnected = 1;
        sock->os_sock = INVALID_SOCKET;
    }
    return KIV_SUCCESS;
}

}  // extern "C"
