// The pollset and poll-callback records, the provider tables, and what the
// providers share: the 1024-entry handle sets, the native handle of a
// descriptor, and waits longer than one system call can express.
#pragma once

#include <cstddef>

#include "files/file_internal.h"
#include "internal/layout.h"
#include "internal/win.h"
#include "kiv_poll.h"
#include "network/socket_internal.h"

struct kiv_pollset_provider_t {
    kiv_status_t (*create)(kiv_pollset_t *pollset, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags);
    kiv_status_t (*add)(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor);
    kiv_status_t (*remove)(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor);
    kiv_status_t (*poll)(kiv_pollset_t *pollset, kiv_interval_time_t timeout, kiv_int32_t *num,
                         const kiv_pollfd_t **descriptors);
    kiv_status_t (*cleanup)(kiv_pollset_t *pollset);
    const char *name;
    // Gives every copy held for descriptor->desc the descriptor's requested
    // events, pool and user data.
    kiv_status_t (*modify)(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor);
    // A provider that wakes its polls by itself (null: through the wake-up
    // socket pair, whose descriptor then takes one of the set's places).
    kiv_status_t (*wakeup)(kiv_pollset_t *pollset);
};

struct kiv_pollcb_provider_t {
    kiv_status_t (*create)(kiv_pollcb_t *pollcb, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags);
    kiv_status_t (*add)(kiv_pollcb_t *pollcb, kiv_pollfd_t *descriptor);
    kiv_status_t (*remove)(kiv_pollcb_t *pollcb, kiv_pollfd_t *descriptor);
    kiv_status_t (*poll)(kiv_pollcb_t *pollcb, kiv_interval_time_t timeout, kiv_pollcb_cb_t func,
                         void *baton);
    const char *name;
};

struct kiv_pollset_t {
    kiv_pool_t *pool;
    kiv_uint32_t count;     // descriptors held, the wake-up descriptor included
    kiv_uint32_t capacity;  // the size asked for, plus 1 for a wakeable set
    kiv_uint32_t flags;
    kiv_file_t *wakeup_pipe[2];  // read end, write end (wakeable sets only)
    kiv_pollfd_t wakeup_pfd;     // the read end as a descriptor (wakeable sets only)
    void *impl;                  // the provider's own data
    const kiv_pollset_provider_t *provider;
};

struct kiv_pollcb_t {
    kiv_pool_t *pool;
    kiv_uint32_t count;
    kiv_uint32_t capacity;
    void *impl;
    const kiv_pollcb_provider_t *provider;
};

// What the 32-bit build promises: the records are laid out as documented.
KIV_LAYOUT32(sizeof(kiv_pollfd_t) == 20);
KIV_LAYOUT32(offsetof(kiv_pollfd_t, requested) == 8);
KIV_LAYOUT32(offsetof(kiv_pollfd_t, returned) == 10);
KIV_LAYOUT32(offsetof(kiv_pollfd_t, desc) == 12);
KIV_LAYOUT32(offsetof(kiv_pollset_t, wakeup_pipe) == 16);
KIV_LAYOUT32(offsetof(kiv_pollset_t, wakeup_pfd) == 24);
KIV_LAYOUT32(offsetof(kiv_pollset_t, impl) == 44);
KIV_LAYOUT32(offsetof(kiv_pollset_t, provider) == 48);
KIV_LAYOUT32(offsetof(kiv_pollcb_t, provider) == 16);

namespace kiv {

extern const kiv_pollset_provider_t kiv_pollset_provider_select;
extern const kiv_pollset_provider_t kiv_pollset_provider_poll;
extern const kiv_pollcb_provider_t kiv_pollcb_provider_poll;

// Takes the wake-up bytes that have arrived on a wakeable set's wake-up end,
// without waiting: any number of wake-ups before one poll end that poll
// only.
void kiv_pollset_drain_wakeup_pipe(kiv_pollset_t *pollset) noexcept;

// True when the descriptor is the set's own wake-up end.
inline bool is_wakeup(const kiv_pollset_t *pollset, const kiv_pollfd_t &fd) noexcept {
    return (pollset->flags & KIV_POLLSET_WAKEABLE) && fd.desc_type == KIV_POLL_FILE &&
           fd.desc.f == pollset->wakeup_pipe[0] && fd.desc.f != nullptr;
}

// The native socket behind a descriptor: a socket's own, or the socket that
// a socket pipe end holds in its handle.
inline SOCKET native_socket(const kiv_pollfd_t &fd) noexcept {
    if (fd.desc_type == KIV_POLL_SOCKET) {
        return fd.desc.s->os_sock;
    }
    return reinterpret_cast<SOCKET>(fd.desc.f->handle);
}

// A handle set laid out as Winsock's fd_set (a count, then the sockets)
// with room for any number of sockets: select() reads as many as the
// count says. It only views memory its owner keeps; the array is reached
// through a pointer, so a set longer than fd_set's own array is no
// different to it.
class SocketSet {
public:
    SocketSet(void *block, u_int room) noexcept : block_(static_cast<fd_set *>(block)), room_(room) {}
    // The bytes of a set with room for room sockets.
    static constexpr size_t bytes(u_int room) noexcept {
        return offsetof(fd_set, fd_array) + room * sizeof(SOCKET);
    }

    u_int count() const noexcept { return block_->fd_count; }
    u_int room() const noexcept { return room_; }
    SOCKET *array() const noexcept {
        return reinterpret_cast<SOCKET *>(reinterpret_cast<char *>(block_) + offsetof(fd_set, fd_array));
    }
    fd_set *native() const noexcept { return block_; }
    void clear() noexcept { block_->fd_count = 0; }
    bool contains(SOCKET s) const noexcept {
        const SOCKET *a = array();
        for (u_int i = 0; i < count(); ++i) {
            if (a[i] == s) {
                return true;
            }
        }
        return false;
    }
    // Appends s unless it is there already; false when the set is full.
    bool add(SOCKET s) noexcept {
        if (contains(s)) {
            return true;
        }
        if (count() == room_) {
            return false;
        }
        array()[block_->fd_count++] = s;
        return true;
    }
    // Deletes the first occurrence of s, keeping the order of the rest.
    void remove(SOCKET s) noexcept {
        SOCKET *a = array();
        for (u_int i = 0; i < count(); ++i) {
            if (a[i] == s) {
                for (u_int k = i + 1; k < count(); ++k) {
                    a[k - 1] = a[k];
                }
                --block_->fd_count;
                return;
            }
        }
    }
    // Copies only the live part: the rest of the array is never read. The
    // other set must have the room.
    void copy_to(SocketSet to) const noexcept;

private:
    fd_set *block_;
    u_int room_;
};

// A handle set of up to 1024 sockets in one piece (kiv_poll's, on the
// stack).
constexpr kiv_uint32_t kSetSize = 1024;
struct HandleSet {
    u_int fd_count;
    SOCKET fd_array[kSetSize];

    SocketSet view() noexcept { return SocketSet(this, kSetSize); }
    void clear() noexcept { fd_count = 0; }
    bool add(SOCKET s) noexcept { return view().add(s); }
};

// Membership in the sets select() handed back, which hold only the ready
// sockets: small sets are searched as they are, larger ones sorted first,
// so that matching a thousand descriptors stays linear.
class ReadySet {
public:
    explicit ReadySet(SocketSet set) noexcept;
    bool contains(SOCKET s) const noexcept;

private:
    SocketSet set_;
    bool sorted_;
};

// The mask of requested events that select watches through its exception
// set.
constexpr kiv_int16_t kExceptMask = KIV_POLLPRI | KIV_POLLERR | KIV_POLLHUP | KIV_POLLNVAL;

// The requested events that put a socket into select's exception set in
// kiv_poll: also reading and writing, since select reports a failed connect
// there only.
constexpr kiv_int16_t kExceptWatch = kExceptMask | KIV_POLLIN | KIV_POLLOUT;

// Whether the "select" pollset watches a descriptor's socket through the
// exception set: when it asks for an exceptional event or for writing (how
// a connect is waited for), or for reading on a stream socket that has no
// peer yet (a connect under way). A connected socket asked only for
// reading stays out: on a large set the exception set costs select() more
// than the read set itself. Decided once, when the descriptor is added.
bool watch_exceptions(const kiv_pollfd_t &fd, SOCKET s) noexcept;

// The events to report for a descriptor, the same for the same socket state
// whichever wait saw it (events.cpp; kiv_poll.h describes the states): from
// its membership in the three sets select handed back, or from the events
// WSAPoll returned for it. Only what the descriptor asked for is reported,
// besides KIV_POLLERR for a connection that failed (and, from WSAPoll,
// KIV_POLLNVAL).
kiv_int16_t events_from_select(const kiv_pollfd_t &fd, SOCKET s, bool readable, bool writable,
                               bool exceptional) noexcept;
kiv_int16_t events_from_poll(const kiv_pollfd_t &fd, SOCKET s, short revents) noexcept;

// The longest single wait: what a millisecond count of 32 bits holds.
// Longer timeouts are waited out in pieces of this length.
constexpr kiv_interval_time_t kMaxWaitUs = static_cast<kiv_interval_time_t>(0x7FFFFFFF) * 1000;

// select() over the three sets within timeout microseconds (negative:
// without limit), waiting again while a longer timeout than one wait can
// hold has not run out. select's result: ready count, 0, or SOCKET_ERROR.
int select_wait(SocketSet read, SocketSet write, SocketSet except, kiv_interval_time_t timeout) noexcept;

// For a select() that failed: one socket that is no socket (any more) in
// the sets makes the whole call fail with WSAENOTSOCK, and the live ones
// would report nothing. Collects every such value of the three sets in
// *dead and, when there is one, selects again over the live ones without
// waiting into the three copies, as WSAPoll returns at once with POLLNVAL
// for the dead beside what the live ones have. select's result (0 when
// nothing is left alive); SOCKET_ERROR with the error of the first select
// restored when nothing in the sets is dead.
int select_without_dead(const SocketSet sets[3], SocketSet copies[3], SocketSet dead) noexcept;

// A connected pair of loopback sockets as two pipe ends in pool: *in holds
// the reading socket, *out the writing one, and the pool's cleanup closes
// both. Pollsets wait on the read end to be woken. Only the writer's own
// connection, sending a random token, is accepted as the reader.
kiv_status_t kiv_file_socket_pipe_create(kiv_file_t **in, kiv_file_t **out, kiv_pool_t *pool) noexcept;
// Closes a socket pipe end and removes its cleanup; an object that is not a
// pipe goes to kiv_file_close.
kiv_status_t kiv_file_socket_pipe_close(kiv_file_t *file) noexcept;
// Sends one wake-up byte through a socket pipe's write end without ever
// waiting: when the buffer is full, wake-ups are pending anyway.
kiv_status_t socket_pipe_wake(kiv_file_t *out) noexcept;
// Takes the wake-up bytes that have arrived at a socket pipe's read end
// (a socket that never waits), without waiting for more.
void socket_pipe_drain(kiv_file_t *in) noexcept;

}  // namespace kiv
