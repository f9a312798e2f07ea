// Sending a file through TransmitFile, with header and trailer data riding
// in the calls where they fit into one 4096-byte buffer. The file goes in
// segments of 64 KiB, each waited for within the socket's timeout; a wait
// that runs out cancels the transfer and waits for its end, since the
// system reads the buffers and the OVERLAPPED record until then.
#include <mswsock.h>

#include "internal/error.h"
#include "network/sendfile_internal.h"

namespace {

// The header and trailer data of the calls, and whether the next call
// carries them.
struct Buffers {
    TRANSMIT_FILE_BUFFERS tfb{};
    char data[kiv::kHdtrBufSize];
    // The bytes of data really taken: a single header element is passed
    // as it is and takes none, however long it is.
    kiv_size_t used = 0;
    bool in_use = false;
};

// Puts the headers into the first call, or sends them on their own when
// they do not fit. *go_on is false when the call must end here (a failure
// or a short send, whose status is in the result).
kiv_status_t prepare_headers(const kiv::SendfileJob &job, Buffers *b, kiv_size_t *len, bool *go_on) noexcept {
    *go_on = true;
    if (job.nheaders == 0) {
        return KIV_SUCCESS;
    }
    char *head = nullptr;
    kiv_size_t head_len = 0;
    if (kiv::collapse_iovec(&head, &head_len, job.headers, job.nheaders, b->data, kiv::kHdtrBufSize) ==
        KIV_SUCCESS) {
        b->tfb.Head = head;
        b->tfb.HeadLength = static_cast<DWORD>(head_len);
        b->used = head == b->data ? head_len : 0;
        b->in_use = true;
        return KIV_SUCCESS;
    }
    bool whole = true;
    const kiv_status_t rv = kiv::sendfile_send_apart(job.sock, job.headers, job.nheaders, len, &whole);
    *go_on = rv == KIV_SUCCESS && whole;  // a short send is success; the count tells where it stopped
    return rv;
}

// Puts the trailers into the last call where they fit behind the headers;
// false when they must follow in a send of their own.
bool trailers_ride(const kiv::SendfileJob &job, Buffers *b) noexcept {
    char *tail = nullptr;
    kiv_size_t tail_len = 0;
    if (kiv::collapse_iovec(&tail, &tail_len, job.trailers, job.ntrailers, b->data + b->used,
                            kiv::kHdtrBufSize - b->used) != KIV_SUCCESS) {
        return false;
    }
    b->tfb.Tail = tail;
    b->tfb.TailLength = static_cast<DWORD>(tail_len);
    b->in_use = true;
    return true;
}

// One TransmitFile call of nbytes file bytes at pos, waited for; *moved is
// what it sent, headers and trailers included.
kiv_status_t transmit_segment(const kiv::SendfileJob &job, Buffers *b, kiv_off_t pos, kiv_size_t nbytes,
                              DWORD dwflags, DWORD *moved) noexcept {
    kiv_socket_t *sock = job.sock;
    kiv_os_file_t handle = INVALID_HANDLE_VALUE;
    kiv_os_file_get(&handle, job.file);
    kiv::sendfile_overlapped_at(sock, pos);
    *moved = 0;
    if (TransmitFile(sock->os_sock, handle, static_cast<DWORD>(nbytes), 0, sock->overlapped,
                     b->in_use ? &b->tfb : nullptr, dwflags)) {
        // Done at once; the record says how much went (less than asked
        // when the file is shorter).
        DWORD xflags = 0;
        if (!WSAGetOverlappedResult(sock->os_sock, sock->overlapped, moved, FALSE, &xflags)) {
            *moved = static_cast<DWORD>(nbytes) + (b->in_use ? b->tfb.HeadLength + b->tfb.TailLength : 0);
        }
        return KIV_SUCCESS;
    }
    const kiv_status_t rv = kiv::net_failure();
    if (rv != KIV_FROM_OS_ERROR(WSA_IO_PENDING)) {
        return rv;
    }
    return kiv::sendfile_finish(sock, moved);
}

}  // namespace

namespace kiv {

kiv_status_t sendfile_transmit(const SendfileJob &job, kiv_size_t *len) noexcept {
    Buffers b;
    bool go_on = true;
    if (const kiv_status_t rv = prepare_headers(job, &b, len, &go_on); !go_on) {
        return rv;
    }
    kiv_size_t remaining = job.count;
    kiv_off_t pos = job.pos;
    bool trailers_later = false;
    bool disconnecting = false;
    while (remaining > 0) {
        DWORD dwflags = 0;
        // The call that carries the trailers (and a disconnect) ends the
        // loop, even when a file shorter than the count gave less.
        const bool last = remaining <= kTransmitSegment;
        const kiv_size_t nbytes = last ? remaining : kTransmitSegment;
        if (last) {
            trailers_later = job.ntrailers > 0 && !trailers_ride(job, &b);
            if (job.disconnect && !trailers_later) {
                dwflags = TF_DISCONNECT | TF_REUSE_SOCKET;
                disconnecting = true;
            }
        }
        const DWORD extra = b.in_use ? b.tfb.HeadLength + b.tfb.TailLength : 0;
        DWORD moved = 0;
        if (const kiv_status_t rv = transmit_segment(job, &b, pos, nbytes, dwflags, &moved);
            rv != KIV_SUCCESS) {
            *len += moved;
            return rv;
        }
        // Only file bytes count against what remains and move the offset.
        const kiv_size_t file_bytes = moved > extra ? moved - extra : 0;
        remaining -= file_bytes < remaining ? file_bytes : remaining;
        pos += static_cast<kiv_off_t>(file_bytes);
        *len += moved;
        // Headers go out with the first call only.
        b.tfb = TRANSMIT_FILE_BUFFERS{};
        b.in_use = false;
        if (last) {
            break;
        }
        if (file_bytes < nbytes) {
            // The file ended before the count did, in a call that did not
            // carry the trailers: they go after it.
            trailers_later = job.ntrailers > 0;
            break;
        }
    }
    if (trailers_later) {
        bool whole = true;
        if (const kiv_status_t rv = sendfile_send_apart(job.sock, job.trailers, job.ntrailers, len, &whole);
            rv != KIV_SUCCESS) {
            return rv;
        }
    }
    if (disconnecting) {
        sendfile_mark_disconnected(job.sock);
    }
    return KIV_SUCCESS;
}

}  // namespace kiv
