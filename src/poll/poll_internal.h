// The pollset and poll-callback records, the provider tables, and what the
// providers share: the 1024-entry handle sets, the native handle of a
// descriptor, and waits longer than one system call can express.
#pragma once

#include <cstddef>

#include "files/file_internal.h"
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
static_assert(sizeof(void *) != 4 || sizeof(kiv_pollfd_t) == 20);
static_assert(sizeof(void *) != 4 || offsetof(kiv_pollfd_t, requested) == 8);
static_assert(sizeof(void *) != 4 || offsetof(kiv_pollfd_t, returned) == 10);
static_assert(sizeof(void *) != 4 || offsetof(kiv_pollfd_t, desc) == 12);
static_assert(sizeof(void *) != 4 || offsetof(kiv_pollset_t, wakeup_pipe) == 16);
static_assert(sizeof(void *) != 4 || offsetof(kiv_pollset_t, wakeup_pfd) == 24);
static_assert(sizeof(void *) != 4 || offsetof(kiv_pollset_t, impl) == 44);
static_assert(sizeof(void *) != 4 || offsetof(kiv_pollset_t, provider) == 48);
static_assert(sizeof(void *) != 4 || offsetof(kiv_pollcb_t, provider) == 16);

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

// A handle set of up to 1024 sockets, laid out as Winsock's fd_set with a
// larger array, so that select takes it as one.
constexpr kiv_uint32_t kSetSize = 1024;
struct HandleSet {
    u_int fd_count;
    SOCKET fd_array[kSetSize];

    void clear() noexcept { fd_count = 0; }
    bool contains(SOCKET s) const noexcept {
        for (u_int i = 0; i < fd_count; ++i) {
            if (fd_array[i] == s) {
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
        if (fd_count == kSetSize) {
            return false;
        }
        fd_array[fd_count++] = s;
        return true;
    }
    // Copies only the live part: the rest of the array is never read.
    void copy_to(HandleSet *to) const noexcept;
    fd_set *native() noexcept { return reinterpret_cast<fd_set *>(this); }
};

// Membership in the sets select() handed back, which hold only the ready
// sockets: small sets are searched as they are, larger ones sorted first,
// so that matching a thousand descriptors stays linear.
class ReadySet {
public:
    explicit ReadySet(HandleSet *set) noexcept;
    bool contains(SOCKET s) const noexcept;

private:
    const HandleSet *set_;
    bool sorted_;
};

// The mask of requested events that select watches through its exception
// set.
constexpr kiv_int16_t kExceptMask = KIV_POLLPRI | KIV_POLLERR | KIV_POLLHUP | KIV_POLLNVAL;

// The longest single wait: what a millisecond count of 32 bits holds.
// Longer timeouts are waited out in pieces of this length.
constexpr kiv_interval_time_t kMaxWaitUs = static_cast<kiv_interval_time_t>(0x7FFFFFFF) * 1000;

// select() over the three sets within timeout microseconds (negative:
// without limit), waiting again while a longer timeout than one wait can
// hold has not run out. select's result: ready count, 0, or SOCKET_ERROR.
int select_wait(HandleSet *read, HandleSet *write, HandleSet *except, kiv_interval_time_t timeout) noexcept;

// For a select() that failed: one socket that is no socket (any more) in
// the sets makes the whole call fail with WSAENOTSOCK, and the live ones
// would report nothing. Collects every such value of the three sets in
// *dead and, when there is one, selects again over the live ones without
// waiting into the three copies, as WSAPoll returns at once with POLLNVAL
// for the dead beside what the live ones have. select's result (0 when
// nothing is left alive); SOCKET_ERROR with the error of the first select
// restored when nothing in the sets is dead.
int select_without_dead(const HandleSet *const sets[3], HandleSet *const copies[3], HandleSet *dead) noexcept;

}  // namespace kiv
