// The parts of kiv_socket_sendfile: the state a socket keeps for it, the
// waits its transfers share, and its two ways of sending a file. The
// TransmitFile path hands the file to the system in 64 KiB segments; the
// copying path reads the file in pieces into memory the socket owns and
// sends each piece with the socket's own regime. The exported function in
// sendfile.cpp only forwards to socket_sendfile; the rest builds into the
// network tests as well, which force each path in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "internal/win.h"
#include "kiv_files.h"
#include "network/socket_internal.h"

namespace kiv {

// What a socket keeps for sendfile, made by its first sendfile: the
// OVERLAPPED record (first, so that the socket's overlapped field points at
// the whole) with its auto-reset event, and the copying path's buffer
// (malloc'd on first use, grown up to one piece). Released by the socket's
// cleanup, and by a cleanup of its own in the socket's pool for wrapped
// sockets, which have no socket cleanup.
struct SendfileState {
    OVERLAPPED ov;
    char *buffer;
    kiv_size_t capacity;
};
static_assert(std::is_standard_layout_v<SendfileState> && offsetof(SendfileState, ov) == 0);

inline SendfileState *sendfile_state(kiv_socket_t *sock) noexcept {
    return reinterpret_cast<SendfileState *>(sock->overlapped);
}

// Makes the state (and registers its cleanup) unless it exists.
kiv_status_t sendfile_state_make(kiv_socket_t *sock) noexcept;

// Closes the event and frees the buffer; nothing when there is no state.
// Safe to call again.
void sendfile_state_release(kiv_socket_t *sock) noexcept;

// The size of the TransmitFile path's segments, and of the buffer whose
// room decides whether headers and trailers ride inside its calls. The
// copying path keeps both the decisions and the statuses they lead to, so
// that a caller sees the same results on either path.
inline constexpr kiv_size_t kTransmitSegment = 65536;
inline constexpr kiv_size_t kHdtrBufSize = 4096;

// The copying path's piece: the size that sends fastest here (read and
// send over loopback: 64 KiB pieces 690 MB/s, 128 KiB 1,150, 256 KiB
// 1,760, 512 KiB 1,540, 1 MiB 1,470).
inline constexpr kiv_size_t kCopyPiece = 256 * 1024;

// One sendfile call with file bytes to send, as both paths see it.
struct SendfileJob {
    kiv_socket_t *sock;
    kiv_file_t *file;
    const kiv_iovec_t *headers;
    kiv_int32_t nheaders;
    const kiv_iovec_t *trailers;
    kiv_int32_t ntrailers;
    kiv_off_t pos;
    kiv_size_t count;  // file bytes wanted, more than 0
    bool disconnect;   // KIV_SENDFILE_DISCONNECT_SOCKET
};

kiv_status_t sendfile_transmit(const SendfileJob &job, kiv_size_t *len) noexcept;
kiv_status_t sendfile_copy(const SendfileJob &job, kiv_size_t *len) noexcept;

// Whether the TransmitFile path ends the file part before the segment
// that covers the end of the count (a file shorter than the count by more
// than what that segment holds): its trailers then go in a send of their
// own, and no disconnect follows. avail is the file bytes there were.
constexpr bool transmit_ends_early(kiv_size_t count, kiv_uint64_t avail) noexcept {
    if (avail >= count || count <= kTransmitSegment) {
        return false;
    }
    const kiv_uint64_t whole_segments = avail / kTransmitSegment;
    return count - whole_segments * kTransmitSegment > kTransmitSegment;
}

// How long one transfer may wait under the socket's regime: INFINITE
// when it blocks without limit, 0 when it does not block.
DWORD sendfile_wait_ms(const kiv_socket_t *sock) noexcept;

// Waits for the transfer under way on the socket's OVERLAPPED record
// within the socket's regime; one that does not end in time is cancelled
// and waited for, since the system uses the caller's buffers until then.
// Success when it completed (*moved its bytes); 720258 when it was cut
// short (*moved the bytes that went); another failure with *moved the
// bytes to count (0 when the transfer failed).
kiv_status_t sendfile_finish(kiv_socket_t *sock, DWORD *moved) noexcept;

// Readies the socket's OVERLAPPED record for a new transfer at pos.
void sendfile_overlapped_at(kiv_socket_t *sock, kiv_off_t pos) noexcept;

// Marks the socket disconnected: its native socket stays open and is the
// caller's from now on (for reuse with an accept, say).
void sendfile_mark_disconnected(kiv_socket_t *sock) noexcept;

// Sends a header or trailer list with one gather send and adds what went
// to *total. *whole tells whether all of it went: a non-blocking socket can
// take part of a long list, and nothing may follow such a short send, or
// the peer would get a stream with a hole in it.
kiv_status_t sendfile_send_list(kiv_socket_t *sock, const kiv_iovec_t *vec, kiv_int32_t count,
                                kiv_size_t *total, bool *whole) noexcept;

// The gather array of one send: headers, a piece of the file, trailers.
// Up to 50 elements live in the object; a longer list is malloc'd (ok()
// is false when that fails, before anything is sent).
class GatherList {
public:
    explicit GatherList(std::size_t capacity) noexcept : cap_(capacity) {
        if (cap_ > kStackBufs) {
            bufs_ = cap_ > SIZE_MAX / sizeof(WSABUF)
                        ? nullptr
                        : static_cast<WSABUF *>(std::malloc(cap_ * sizeof(WSABUF)));
        }
    }
    ~GatherList() {
        if (bufs_ != stack_) {
            std::free(bufs_);
        }
    }
    GatherList(const GatherList &) = delete;
    GatherList &operator=(const GatherList &) = delete;

    bool ok() const noexcept { return bufs_ != nullptr; }
    void clear() noexcept { n_ = 0; }
    void add(const void *base, kiv_size_t len) noexcept {
        bufs_[n_].buf = static_cast<char *>(const_cast<void *>(base));
        bufs_[n_].len = static_cast<u_long>(len);
        ++n_;
    }
    void add_list(const kiv_iovec_t *vec, kiv_int32_t count) noexcept {
        for (kiv_int32_t i = 0; i < count; ++i) {
            add(vec[i].base, vec[i].len);
        }
    }
    WSABUF *data() noexcept { return bufs_; }
    DWORD size() const noexcept { return static_cast<DWORD>(n_); }

private:
    static constexpr std::size_t kStackBufs = 50;
    WSABUF stack_[kStackBufs];
    WSABUF *bufs_ = stack_;
    std::size_t cap_;
    std::size_t n_ = 0;
};

// One gather send under the socket's regime; *sent is what went. A
// blocking socket blocks and a non-blocking one takes what it can, as for
// kiv_socket_sendv; under a timeout the send is overlapped, waited for
// within it and cancelled when it runs out (720258, *sent what really
// went), since a blocking send that times out reports none of what it
// sent.
kiv_status_t sendfile_send_gather(kiv_socket_t *sock, GatherList *g, DWORD *sent) noexcept;

// Headers or trailers that go in a send of their own within a file
// transfer: as sendfile_send_list, but through sendfile_send_gather, so
// that a timeout counts what went.
kiv_status_t sendfile_send_apart(kiv_socket_t *sock, const kiv_iovec_t *vec, kiv_int32_t count,
                                 kiv_size_t *total, bool *whole) noexcept;

// Which path sends: the system's choice (TransmitFile only on server
// editions, which run it unthrottled and keep nothing of what it sent;
// the copying path everywhere else), or one forced by the tests.
enum class SendfilePath { kChosen, kTransmitFile, kCopying };
void sendfile_force_path(SendfilePath path) noexcept;
SendfilePath sendfile_path() noexcept;

// The whole of kiv_socket_sendfile.
kiv_status_t socket_sendfile(kiv_socket_t *sock, kiv_file_t *file, kiv_hdtr_t *hdtr, kiv_off_t *offset,
                             kiv_size_t *len, kiv_int32_t flags) noexcept;

}  // namespace kiv
