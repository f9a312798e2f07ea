// Sending a file by copying: positional reads of the file into the
// socket's buffer, each piece sent with one gather send, the headers riding
// in the first and the trailers in the last. The sends keep the socket's
// regime: a blocking socket blocks, a non-blocking one takes what it can,
// and under a timeout each send is an overlapped one waited for within it
// and cancelled when it runs out, so that the count says what really went
// (a blocking send that times out reports none of what it sent).
//
// Where a send stops short, the status is the one the TransmitFile path
// gives at that point, so that callers see the same on both paths: headers
// or trailers too long to ride inside TransmitFile's calls go there in a
// gather send of their own, whose short send on a non-blocking socket is
// success and whose would-block is 730035; a timeout anywhere, and any
// other short send, is 720258. A failed send gives its own error.
#include <mswsock.h>

#include <cstdint>
#include <cstdlib>

#include "files/file_internal.h"
#include "internal/error.h"
#include "internal/lateload.h"
#include "network/sendfile_internal.h"

namespace {

constexpr NTSTATUS kNtPending = 0x103;
constexpr NTSTATUS kNtEndOfFile = static_cast<NTSTATUS>(0xC0000011L);
constexpr kiv_size_t kBufferGrain = 4096;

// How the TransmitFile path would treat the headers and trailers of the
// call.
struct Plan {
    kiv_uint64_t header_bytes;
    kiv_uint64_t trailer_bytes;
    bool headers_apart;  // too long for its buffer: a send of their own
    bool trailers_fit;   // would ride in its last call
};

Plan make_plan(const kiv::SendfileJob &job) noexcept {
    Plan p{};
    p.header_bytes = kiv::iovec_bytes(job.headers, job.nheaders);
    p.trailer_bytes = kiv::iovec_bytes(job.trailers, job.ntrailers);
    p.headers_apart = job.nheaders > 0 && !kiv::iovec_fits(job.headers, job.nheaders, kiv::kHdtrBufSize);
    // Several headers that fit are copied into the buffer; the trailers get
    // what is left of it.
    const kiv_size_t used =
        job.nheaders > 1 && !p.headers_apart ? static_cast<kiv_size_t>(p.header_bytes) : kiv_size_t{0};
    p.trailers_fit =
        job.ntrailers == 0 || kiv::iovec_fits(job.trailers, job.ntrailers, kiv::kHdtrBufSize - used);
    return p;
}

// The socket's buffer, large enough for this call's pieces: the count
// rounded up to whole pages, at most one piece.
kiv_status_t piece_buffer(kiv_socket_t *sock, kiv_size_t count, char **buf, kiv_size_t *piece) noexcept {
    kiv::SendfileState *state = kiv::sendfile_state(sock);
    const kiv_size_t want =
        count >= kiv::kCopyPiece ? kiv::kCopyPiece : (count + kBufferGrain - 1) / kBufferGrain * kBufferGrain;
    if (state->capacity < want) {
        std::free(state->buffer);
        state->capacity = 0;
        state->buffer = static_cast<char *>(std::malloc(want));
        if (state->buffer == nullptr) {
            return KIV_ENOMEM;
        }
        state->capacity = want;
    }
    *buf = state->buffer;
    *piece = state->capacity < kiv::kCopyPiece ? state->capacity : kiv::kCopyPiece;
    return KIV_SUCCESS;
}

bool overlapped_handle(const kiv_file_t *file) noexcept {
    return file->overlapped != nullptr || (file->flags & KIV_FOPEN_XTHREAD) != 0;
}

// A positional read on a synchronous handle without event or completion
// notice. False when it did not answer (an error, or no such call): the
// general read below then reads again and tells why.
bool read_plain(HANDLE h, char *buf, DWORD want, kiv_off_t pos, DWORD *got) noexcept {
    IO_STATUS_BLOCK io{};
    io.Status = kNtPending;
    LARGE_INTEGER offset;
    offset.QuadPart = pos;
    NTSTATUS st = kiv::kiv_winapi_NtReadFile(h, nullptr, nullptr, nullptr, &io, buf, want, &offset, nullptr);
    if (st == kNtPending) {
        // An overlapped handle after all (one the caller wrapped): the
        // handle itself is signalled when the read ends. Other transfers on
        // the handle may signal it as well, so the status decides.
        while (static_cast<volatile NTSTATUS &>(io.Status) == kNtPending) {
            WaitForSingleObject(h, 10);
        }
        st = io.Status;
    }
    if (st == 0) {
        *got = static_cast<DWORD>(io.Information);
        return true;
    }
    if (st == kNtEndOfFile) {
        *got = 0;
        return true;
    }
    return false;
}

// A read at pos through an OVERLAPPED record with the socket's event,
// waited for: the way for overlapped handles, and for any handle the way
// that reports the Windows error.
kiv_status_t read_overlapped(kiv_socket_t *sock, HANDLE h, char *buf, DWORD want, kiv_off_t pos,
                             DWORD *got) noexcept {
    OVERLAPPED ov{};
    ov.hEvent = sock->overlapped->hEvent;
    kiv::overlapped_at(&ov, pos);
    *got = 0;
    if (!ReadFile(h, buf, want, nullptr, &ov)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) {
            return KIV_SUCCESS;
        }
        if (err != ERROR_IO_PENDING) {
            return kiv::failure_from(err);
        }
        // The event may still be set by an earlier transfer that completed
        // at once: the record says when this one is done.
        while (!HasOverlappedIoCompleted(&ov)) {
            WaitForSingleObject(ov.hEvent, INFINITE);
        }
    }
    DWORD n = 0;
    if (!GetOverlappedResult(h, &ov, &n, FALSE)) {
        const DWORD err = GetLastError();
        return err == ERROR_HANDLE_EOF ? KIV_SUCCESS : kiv::failure_from(err);
    }
    *got = n;
    return KIV_SUCCESS;
}

kiv_status_t read_piece(const kiv::SendfileJob &job, char *buf, DWORD want, kiv_off_t pos,
                        DWORD *got) noexcept {
    kiv_os_file_t h = INVALID_HANDLE_VALUE;
    kiv_os_file_get(&h, job.file);
    if (!overlapped_handle(job.file) && read_plain(h, buf, want, pos, got)) {
        return KIV_SUCCESS;
    }
    return read_overlapped(job.sock, h, buf, want, pos, got);
}

// Keeps the file's own position, which positional reads of a synchronous
// handle move: the call reads at the offset it is given and leaves the
// object where the caller had it, as TransmitFile does.
class KeepPosition {
public:
    explicit KeepPosition(const kiv_file_t *file) noexcept {
        kiv_os_file_get(&h_, const_cast<kiv_file_t *>(file));
        const LARGE_INTEGER zero{};
        kept_ = !overlapped_handle(file) && SetFilePointerEx(h_, zero, &pos_, FILE_CURRENT);
    }
    ~KeepPosition() {
        if (kept_) {
            SetFilePointerEx(h_, pos_, nullptr, FILE_BEGIN);
        }
    }
    KeepPosition(const KeepPosition &) = delete;
    KeepPosition &operator=(const KeepPosition &) = delete;

private:
    kiv_os_file_t h_ = INVALID_HANDLE_VALUE;
    LARGE_INTEGER pos_{};
    bool kept_ = false;
};

// The status of a send that did not take everything: h, f and t are the
// header, file and trailer bytes it carried, and *_apart whether the
// TransmitFile path would have sent those headers or trailers on their own.
kiv_status_t stop_status(kiv_status_t rv, kiv_uint64_t sent, kiv_uint64_t h, kiv_uint64_t f,
                         bool headers_apart, bool trailers_apart) noexcept {
    const bool would_block = rv == KIV_FROM_OS_ERROR(WSAEWOULDBLOCK);
    if (rv != KIV_SUCCESS && !would_block) {
        return rv;
    }
    if (headers_apart && sent < h) {
        return sent > 0 ? KIV_SUCCESS : KIV_FROM_OS_ERROR(WSAEWOULDBLOCK);
    }
    if (trailers_apart && sent >= h + f) {
        return sent > h + f ? KIV_SUCCESS : KIV_FROM_OS_ERROR(WSAEWOULDBLOCK);
    }
    return KIV_FROM_OS_ERROR(WAIT_TIMEOUT);
}

// Disconnects the socket for reuse once everything went out. Without the
// extension that does it, the peer at least gets the end of the stream.
kiv_status_t disconnect(kiv_socket_t *sock) noexcept {
    GUID guid = WSAID_DISCONNECTEX;
    LPFN_DISCONNECTEX disconnect_ex = nullptr;
    DWORD n = 0;
    if (WSAIoctl(sock->os_sock, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &disconnect_ex,
                 sizeof disconnect_ex, &n, nullptr, nullptr) == SOCKET_ERROR ||
        disconnect_ex == nullptr) {
        if (shutdown(sock->os_sock, SD_SEND) == SOCKET_ERROR) {
            return kiv::net_failure();
        }
    } else {
        kiv::sendfile_overlapped_at(sock, 0);
        if (!disconnect_ex(sock->os_sock, sock->overlapped, TF_REUSE_SOCKET, 0)) {
            if (const kiv_status_t rv = kiv::net_failure(); rv != KIV_FROM_OS_ERROR(WSA_IO_PENDING)) {
                return rv;
            }
            DWORD moved = 0;
            if (const kiv_status_t rv = kiv::sendfile_finish(sock, &moved); rv != KIV_SUCCESS) {
                return rv;
            }
        }
    }
    kiv::sendfile_mark_disconnected(sock);
    return KIV_SUCCESS;
}

}  // namespace

namespace kiv {

kiv_status_t sendfile_copy(const SendfileJob &job, kiv_size_t *len) noexcept {
    const Plan plan = make_plan(job);
    GatherList g(static_cast<std::size_t>(job.nheaders) + static_cast<std::size_t>(job.ntrailers) + 1);
    if (!g.ok()) {
        return KIV_ENOMEM;
    }
    char *buf = nullptr;
    kiv_size_t piece = 0;
    if (const kiv_status_t rv = piece_buffer(job.sock, job.count, &buf, &piece); rv != KIV_SUCCESS) {
        return rv;
    }
    const KeepPosition keep(job.file);
    bool trailers_apart = !plan.trailers_fit;
    kiv_uint64_t file_sent = 0;
    kiv_size_t remaining = job.count;
    for (bool first = true;; first = false) {
        const DWORD want = static_cast<DWORD>(remaining < piece ? remaining : piece);
        DWORD got = 0;
        if (const kiv_status_t rv =
                read_piece(job, buf, want, job.pos + static_cast<kiv_off_t>(file_sent), &got);
            rv != KIV_SUCCESS) {
            return rv;
        }
        // The file ends here, or the count does.
        const bool last = got < want || got == remaining;
        if (got < want && transmit_ends_early(job.count, file_sent + got)) {
            trailers_apart = true;
        }
        g.clear();
        if (first) {
            g.add_list(job.headers, job.nheaders);
        }
        g.add(buf, got);
        if (last) {
            g.add_list(job.trailers, job.ntrailers);
        }
        const kiv_uint64_t h = first ? plan.header_bytes : 0;
        const kiv_uint64_t carried = h + got + (last ? plan.trailer_bytes : 0);
        DWORD sent = 0;
        const kiv_status_t rv = sendfile_send_gather(job.sock, &g, &sent);
        *len += sent;
        if (rv != KIV_SUCCESS || sent < carried) {
            return stop_status(rv, sent, h, got, first && plan.headers_apart, last && trailers_apart);
        }
        file_sent += got;
        remaining -= got;
        if (last) {
            break;
        }
    }
    if (job.disconnect && !trailers_apart) {
        return disconnect(job.sock);
    }
    return KIV_SUCCESS;
}

}  // namespace kiv
