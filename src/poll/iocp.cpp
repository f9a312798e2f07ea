// The "iocp" pollset and poll-callback provider: one completion port per
// set, so that a poll costs what is ready, not what is watched.
//
// Every descriptor is either hot or cold. A hot one has no request out: the
// next poll asks WSAPoll about all hot sockets at once (PeekNamedPipe about
// hot pipes), reports those that are ready and turns the others cold by
// issuing a request whose completion lands on the port when something
// happens. A cold one costs nothing until then. A new descriptor starts hot
// (adding makes no system call), and so does every one just reported:
// level-triggered reporting needs the question "still ready?" asked again,
// and asking it of the few descriptors reported last time is cheaper than
// re-arming them.
//
// The requests, chosen per event kind from what was measured here (see
// docs/development.md, "Completion-port pollsets"):
// - readability of a connected or datagram socket: an overlapped one-byte
//   MSG_PEEK receive on the socket itself, tied to the port. Its cost stays
//   flat with the number of idle sockets. It takes nothing from the socket.
// - readability of a pipe: a zero-byte overlapped read, likewise.
// - writability, priority data, hang-ups only, listening sockets and
//   sockets the set cannot tie to its port: the socket driver's poll
//   request, issued through one helper socket of the set. Under Wine its
//   cost grows with the requests outstanding, but writable sockets answer
//   at once and stay hot, so few of these are ever out.
// A completion only says "look again": the events reported come from
// WSAPoll, so they are those of the "poll" provider for the same socket
// state. The one shortcut: a peek that found data for a descriptor that
// asked for readability alone is reported as readable at once.
//
// A handle tied to a port stays tied to it for the life of its object (no
// system before Windows 8.1 can undo it, Wine not at all). A set therefore
// remembers the ties it made (a binding per object and handle), and a
// socket removed and added again keeps its tie. A handle tied to another
// port is watched through the driver's poll request instead.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "internal/deadline.h"
#include "internal/error.h"
#include "internal/failure.h"
#include "internal/handle.h"
#include "internal/lateload.h"
#include "internal/wait_time.h"
#include "memory/cleanup.h"
#include "poll/iocp_internal.h"

#ifndef SIO_BASE_HANDLE
#define SIO_BASE_HANDLE _WSAIOR(IOC_WS2, 34)  // mswsock.h, not included here
#endif

namespace {

// NT status values that completed requests leave in OVERLAPPED.Internal.
constexpr LONG kStatusPending = 0x00000103;
constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);
constexpr LONG kStatusHandlesClosed = static_cast<LONG>(0x8000000A);
constexpr LONG kStatusInvalidHandle = static_cast<LONG>(0xC0000008);
constexpr LONG kStatusCancelled = static_cast<LONG>(0xC0000120);
constexpr LONG kStatusLocalDisconnect = static_cast<LONG>(0xC000013B);
constexpr LONG kStatusInvalidConnection = static_cast<LONG>(0xC0000140);
constexpr LONG kStatusPipeBroken = static_cast<LONG>(0xC000014B);

// The socket driver's poll request: the input and output are one record
// listing the sockets and the events to wait for; the driver writes back
// the events that happened.
constexpr ULONG kIoctlAfdPoll = 0x00012024;
constexpr ULONG kAfdReceive = 0x0001;
constexpr ULONG kAfdReceiveExpedited = 0x0002;
constexpr ULONG kAfdSend = 0x0004;
constexpr ULONG kAfdDisconnect = 0x0008;
constexpr ULONG kAfdAbort = 0x0010;
constexpr ULONG kAfdLocalClose = 0x0020;
constexpr ULONG kAfdAccept = 0x0080;
constexpr ULONG kAfdConnectFail = 0x0100;

struct AfdPollHandle {
    HANDLE handle;
    ULONG events;
    LONG status;
};

struct AfdPollInfo {
    LARGE_INTEGER timeout;
    ULONG count;
    ULONG exclusive;
    AfdPollHandle handles[1];
};

// Completion keys of the set's own packets. Every other key is the address
// of a binding, which is never this small.
constexpr ULONG_PTR kHelperKey = 1;  // the driver's poll requests, through the helper socket
constexpr ULONG_PTR kWakeKey = 2;    // kiv_pollset_wakeup
constexpr ULONG_PTR kKickKey = 3;    // an add from another thread while the poller waits

// Packets taken from the port in one call.
constexpr ULONG kBatch = 64;

// Records come in blocks from the process heap, which any thread may use
// (a thread-safe set adds from several threads, and pools are not
// thread-safe); they are reused, and freed only with the set, so a late
// completion can always be matched against them.
constexpr kiv_uint32_t kBlock = 64;

// How long destruction waits for the system to give back the requests it
// cancels. They come back at once; the bound only keeps a broken system
// from holding the caller for ever (the records are then left allocated).
constexpr DWORD kDrainMs = 10000;

struct Binding;

enum class State : unsigned char { Free, Hot, Cold, Zombie };

// One added descriptor.
struct Watch {
    OVERLAPPED afd_ov;  // first: a driver completion names the watch by it
    AfdPollInfo afd;
    kiv_pollfd_t fd;       // the caller's descriptor, copied
    kiv_pollfd_t *caller;  // poll-callback sets: the caller's own record
    HANDLE handle;         // the native handle when added
    HANDLE base;           // the socket the driver is asked about (0: not looked up yet)
    Binding *binding;      // the tie its readability request goes through, if any
    Watch *desc_next;      // descriptors of the same hash bucket
    Watch *bind_next;      // watches of the same binding
    Watch *hot_prev;
    Watch *hot_next;
    Watch *free_next;
    kiv_uint32_t gen;       // raised when the record stops being this descriptor
    kiv_uint32_t reported;  // the poll round that reported it last
    // What its last completion told, reported when WSAPoll does not see it
    // (a failed connection under some systems): a completion then always
    // ends in a report or in a request that waits.
    kiv_int16_t hint;
    State state;
    bool afd_pending;
    bool in_via_afd;  // readability through the driver's poll request
    bool pipe;
    bool closed;  // its handle is known to be closed
};

// A handle tied to the set's port, with the readability request that goes
// through the tie. The completion key of the tie is the binding's address.
struct Binding {
    OVERLAPPED ov;  // first: the request's completion names it
    WSABUF buf;
    DWORD flags;
    HANDLE handle;
    const void *desc;  // the object it was tied for
    Watch *watches;
    Binding *map_next;
    Binding *lru_prev;
    Binding *lru_next;
    Binding *free_next;
    unsigned char peer[32];  // the socket's remote address when the library knew it
    bool has_peer;
    bool pipe;
    bool stream;
    bool pending;     // the request is out
    bool cancelling;  // the set cancelled it
    bool dead;        // the handle was closed: the tie is gone
    bool mapped;
    bool dormant;  // no descriptor uses it; kept for a socket added again
    char byte;
};

struct Block {
    Block *next;
    bool watches;
    kiv_uint32_t n;
    alignas(8) unsigned char records[1];
};

struct Engine {
    kiv::IocpCounters counters;  // first: the tests read it
    HANDLE port;
    SOCKET helper;
    HANDLE afd;  // the helper's base socket, which the driver's requests go to
    CRITICAL_SECTION cs;
    bool threadsafe;
    bool closed;
    bool poller_out;  // the polling thread waits outside the lock
    bool woke;
    kiv_uint32_t capacity;
    kiv_uint32_t count;
    kiv_uint32_t *count_mirror;  // the record's own count
    kiv_uint32_t round;
    Watch **desc_buckets;
    kiv_uint32_t desc_mask;
    Binding **bind_buckets;
    kiv_uint32_t bind_mask;
    Watch *hot_head;
    Watch *hot_tail;
    Watch *free_watches;
    Binding *free_bindings;
    Binding *lru_head;
    Binding *lru_tail;
    kiv_uint32_t dormant;
    Block *blocks;
    std::atomic<LONG> wake_pending;
    std::atomic<LONG> kick_pending;
    OVERLAPPED_ENTRY entries[kBatch];
    // The hot-descriptor question (polling thread only): sockets from the
    // front, pipes from the back.
    WSAPOLLFD *pfds;
    Watch **pwatches;
    kiv_uint32_t *pgens;
    kiv_uint32_t scratch;
    // The reports of the poll in progress.
    kiv_pollfd_t *results;
    Watch **ready;
    kiv_uint32_t *ready_gen;
    kiv_uint32_t nready;
};

// ---------------------------------------------------------------------------
// Locking (thread-safe sets only)

void lock(Engine *e) noexcept {
    if (e->threadsafe) {
        EnterCriticalSection(&e->cs);
    }
}

void unlock(Engine *e) noexcept {
    if (e->threadsafe) {
        LeaveCriticalSection(&e->cs);
    }
}

// ---------------------------------------------------------------------------
// Records

bool grow(Engine *e, bool watches) noexcept {
    const size_t size = watches ? sizeof(Watch) : sizeof(Binding);
    auto *block = static_cast<Block *>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, offsetof(Block, records) + kBlock * size));
    if (block == nullptr) {
        return false;
    }
    block->next = e->blocks;
    block->watches = watches;
    block->n = kBlock;
    e->blocks = block;
    for (kiv_uint32_t i = 0; i < kBlock; ++i) {
        void *rec = block->records + i * size;
        if (watches) {
            auto *w = static_cast<Watch *>(rec);
            w->free_next = e->free_watches;
            e->free_watches = w;
        } else {
            auto *b = static_cast<Binding *>(rec);
            b->free_next = e->free_bindings;
            e->free_bindings = b;
        }
    }
    return true;
}

Watch *new_watch(Engine *e) noexcept {
    if (e->free_watches == nullptr && !grow(e, true)) {
        return nullptr;
    }
    Watch *w = e->free_watches;
    e->free_watches = w->free_next;
    const kiv_uint32_t gen = w->gen;
    std::memset(static_cast<void *>(w), 0, sizeof(*w));
    w->gen = gen;
    return w;
}

void free_watch(Engine *e, Watch *w) noexcept {
    w->state = State::Free;
    ++w->gen;
    w->free_next = e->free_watches;
    e->free_watches = w;
}

Binding *new_binding(Engine *e) noexcept {
    if (e->free_bindings == nullptr && !grow(e, false)) {
        return nullptr;
    }
    Binding *b = e->free_bindings;
    e->free_bindings = b->free_next;
    std::memset(static_cast<void *>(b), 0, sizeof(*b));
    return b;
}

void free_binding(Engine *e, Binding *b) noexcept {
    b->free_next = e->free_bindings;
    e->free_bindings = b;
}

kiv_uint32_t hash_ptr(const void *p) noexcept {
    auto x = static_cast<kiv_uint32_t>(reinterpret_cast<uintptr_t>(p));
    x ^= x >> 16;
    x *= 0x45D9F3Bu;
    x ^= x >> 16;
    return x;
}

kiv_uint32_t bind_hash(const void *desc, HANDLE h) noexcept {
    return hash_ptr(desc) ^ (hash_ptr(h) * 31u);
}

void bind_map(Engine *e, Binding *b) noexcept {
    Binding *&head = e->bind_buckets[bind_hash(b->desc, b->handle) & e->bind_mask];
    b->map_next = head;
    head = b;
    b->mapped = true;
    InterlockedIncrement(&e->counters.bindings);
}

void bind_unmap(Engine *e, Binding *b) noexcept {
    if (!b->mapped) {
        return;
    }
    Binding **p = &e->bind_buckets[bind_hash(b->desc, b->handle) & e->bind_mask];
    while (*p != b) {
        p = &(*p)->map_next;
    }
    *p = b->map_next;
    b->mapped = false;
    InterlockedDecrement(&e->counters.bindings);
}

Binding *bind_find(Engine *e, const void *desc, HANDLE h) noexcept {
    for (Binding *b = e->bind_buckets[bind_hash(desc, h) & e->bind_mask]; b != nullptr; b = b->map_next) {
        if (b->desc == desc && b->handle == h) {
            return b;
        }
    }
    return nullptr;
}

void lru_unlink(Engine *e, Binding *b) noexcept {
    if (!b->dormant) {
        return;
    }
    (b->lru_prev != nullptr ? b->lru_prev->lru_next : e->lru_head) = b->lru_next;
    (b->lru_next != nullptr ? b->lru_next->lru_prev : e->lru_tail) = b->lru_prev;
    b->lru_prev = b->lru_next = nullptr;
    b->dormant = false;
    --e->dormant;
}

void lru_push(Engine *e, Binding *b) noexcept {
    b->lru_prev = e->lru_tail;
    b->lru_next = nullptr;
    (e->lru_tail != nullptr ? e->lru_tail->lru_next : e->lru_head) = b;
    e->lru_tail = b;
    b->dormant = true;
    ++e->dormant;
}

void drop_binding(Engine *e, Binding *b) noexcept {
    bind_unmap(e, b);
    lru_unlink(e, b);
    free_binding(e, b);
}

// A binding without descriptors: forgotten when its handle is gone, else
// kept (the oldest forgotten first once more are kept than the set holds)
// in case its socket comes back. One with a request out waits for it.
void binding_settle(Engine *e, Binding *b) noexcept {
    if (b->watches != nullptr || b->pending) {
        return;
    }
    if (b->dead || !b->mapped) {
        drop_binding(e, b);
        return;
    }
    if (!b->dormant) {
        lru_push(e, b);
    }
    while (e->dormant > e->capacity && e->lru_head != nullptr) {
        drop_binding(e, e->lru_head);
    }
}

// What the library knows of a socket's peer, without asking the system: a
// second check, beside the object and the handle, that a remembered tie is
// still this socket's.
void fingerprint(const kiv_pollfd_t &fd, unsigned char peer[32], bool *has_peer) noexcept {
    *has_peer = false;
    std::memset(peer, 0, 32);
    if (fd.desc_type != KIV_POLL_SOCKET) {
        return;
    }
    const kiv_socket_t *s = fd.desc.s;
    if (s->remote_unknown || s->remote_addr == nullptr) {
        return;
    }
    const size_t n = sizeof(s->remote_addr->addr) < 32 ? sizeof(s->remote_addr->addr) : 32;
    std::memcpy(peer, &s->remote_addr->addr, n);
    *has_peer = true;
}

// Ties the watch's handle to the port, or finds the tie made for the same
// object before. Null when the handle is tied elsewhere (or nothing can be
// allocated): the driver's poll request serves it then.
Binding *attach(Engine *e, Watch *w) noexcept {
    Binding *fresh = new_binding(e);
    if (fresh == nullptr) {
        return nullptr;
    }
    Binding *old = bind_find(e, w->fd.desc.s, w->handle);
    // The tie is tried first even when one is remembered: it succeeds only
    // for an object that is tied nowhere, which proves the remembered one
    // belonged to a closed object whose handle value came back.
    if (CreateIoCompletionPort(w->handle, e->port, reinterpret_cast<ULONG_PTR>(fresh), 0) != nullptr) {
        if (old != nullptr) {
            old->dead = true;
            bind_unmap(e, old);
            binding_settle(e, old);
        }
        fresh->handle = w->handle;
        fresh->desc = w->fd.desc.s;
        fresh->pipe = w->pipe;
        fresh->stream = !w->pipe && w->fd.desc.s->type == SOCK_STREAM;
        fingerprint(w->fd, fresh->peer, &fresh->has_peer);
        bind_map(e, fresh);
    } else {
        free_binding(e, fresh);
        unsigned char peer[32];
        bool has_peer = false;
        fingerprint(w->fd, peer, &has_peer);
        // What the library learnt of the peer only later cannot tell
        // against the tie; what it knew both times must agree.
        if (old == nullptr || old->dead ||
            (old->has_peer && has_peer && std::memcmp(old->peer, peer, sizeof(peer)) != 0)) {
            return nullptr;
        }
        if (has_peer && !old->has_peer) {
            std::memcpy(old->peer, peer, sizeof(peer));
            old->has_peer = true;
        }
        lru_unlink(e, old);
        fresh = old;
    }
    w->binding = fresh;
    w->bind_next = fresh->watches;
    fresh->watches = w;
    return fresh;
}

void detach_binding(Engine *e, Watch *w) noexcept {
    Binding *b = w->binding;
    if (b == nullptr) {
        return;
    }
    Watch **p = &b->watches;
    while (*p != w) {
        p = &(*p)->bind_next;
    }
    *p = w->bind_next;
    w->binding = nullptr;
    w->bind_next = nullptr;
    if (b->watches != nullptr) {
        return;
    }
    // A handle that the object no longer holds was closed: whatever
    // completes the request, the tie went with the object.
    const HANDLE now = w->pipe ? w->fd.desc.f->handle : reinterpret_cast<HANDLE>(w->fd.desc.s->os_sock);
    if (now != b->handle) {
        b->dead = true;
    }
    if (b->pending && !b->cancelling) {
        b->cancelling = true;
        CancelIoEx(b->handle, &b->ov);
    }
    binding_settle(e, b);
}

// ---------------------------------------------------------------------------
// Hot and cold

void hot_unlink(Engine *e, Watch *w) noexcept {
    (w->hot_prev != nullptr ? w->hot_prev->hot_next : e->hot_head) = w->hot_next;
    (w->hot_next != nullptr ? w->hot_next->hot_prev : e->hot_tail) = w->hot_prev;
    w->hot_prev = w->hot_next = nullptr;
}

void make_hot(Engine *e, Watch *w) noexcept {
    if (w->state != State::Cold && w->state != State::Free) {
        return;
    }
    w->hot_prev = e->hot_tail;
    w->hot_next = nullptr;
    (e->hot_tail != nullptr ? e->hot_tail->hot_next : e->hot_head) = w;
    e->hot_tail = w;
    w->state = State::Hot;
}

void make_cold(Engine *e, Watch *w) noexcept {
    if (w->state == State::Hot) {
        hot_unlink(e, w);
    }
    w->state = State::Cold;
}

// Records the watch among this poll's reports (once per poll); it stays hot.
void report(Engine *e, Watch *w, kiv_int16_t events) noexcept {
    if (w->state == State::Cold) {
        make_hot(e, w);
    }
    if (w->reported == e->round || e->nready == e->capacity) {
        return;
    }
    w->reported = e->round;
    kiv_pollfd_t &r = e->results[e->nready];
    r = w->fd;
    r.returned = events;
    e->ready[e->nready] = w;
    e->ready_gen[e->nready] = w->gen;
    ++e->nready;
}

// WSAPoll's events as the library's: the translation of the "poll"
// provider, so that both report the same for the same socket.
SHORT to_native_events(kiv_int16_t requested) noexcept {
    SHORT events = 0;
    if (requested & KIV_POLLIN) {
        events |= POLLRDNORM | POLLRDBAND;
    }
    if (requested & KIV_POLLPRI) {
        events |= POLLPRI;
    }
    if (requested & KIV_POLLOUT) {
        events |= POLLWRNORM;
    }
    return events;
}

// What a driver's poll request saw, as the events the rule of kiv_poll.h
// gives them (for the hint): a hang-up is readable for a descriptor that
// reads, and shows alone only to one that neither reads nor writes; a
// failed connection is an error whatever was asked.
kiv_int16_t from_afd_events(ULONG got, kiv_int16_t requested) noexcept {
    kiv_int16_t returned = 0;
    if (got & (kAfdReceive | kAfdAccept)) {
        returned |= KIV_POLLIN;
    }
    if (got & kAfdReceiveExpedited) {
        returned |= KIV_POLLPRI;
    }
    if (got & kAfdSend) {
        returned |= KIV_POLLOUT;
    }
    returned &= requested;
    if (got & (kAfdDisconnect | kAfdAbort)) {
        if (requested & KIV_POLLIN) {
            returned |= KIV_POLLIN | KIV_POLLHUP;
        } else if (!(requested & KIV_POLLOUT)) {
            returned |= KIV_POLLHUP;
        }
    }
    if (got & kAfdConnectFail) {
        returned |= KIV_POLLERR;
    }
    if (got & kAfdLocalClose) {
        returned |= KIV_POLLNVAL;
    }
    return returned;
}

// A pipe's state as events: readable with data or at its end (where a read
// reports the end), nothing while it is empty.
kiv_int16_t pipe_events(HANDLE h) noexcept {
    DWORD avail = 0;
    if (PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
        return avail > 0 ? KIV_POLLIN : 0;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
        return KIV_POLLIN | KIV_POLLHUP;
    }
    return err == ERROR_INVALID_HANDLE ? KIV_POLLNVAL : KIV_POLLERR;
}

// Whether a descriptor waits for room to write and not for data.
bool waits_to_write_only(kiv_int16_t requested) noexcept {
    return (requested & KIV_POLLOUT) && !(requested & KIV_POLLIN);
}

// Issues a binding's readability request. 0 when it is out (its completion
// will come), -1 when this handle cannot take it (the driver's request must
// do), else the events to report at once.
int issue_read(Engine *e, Binding *b) noexcept {
    std::memset(&b->ov, 0, sizeof(b->ov));
    if (b->pipe) {
        DWORD got = 0;
        if (ReadFile(b->handle, &b->byte, 0, &got, &b->ov) || GetLastError() == ERROR_IO_PENDING) {
            b->pending = true;
            InterlockedIncrement(&e->counters.outstanding);
            return 0;
        }
        const DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
            return KIV_POLLIN | KIV_POLLHUP;
        }
        if (err == ERROR_INVALID_HANDLE) {
            b->dead = true;
            return KIV_POLLNVAL;
        }
        return KIV_POLLERR;
    }
    // One byte, peeked: a completion with the byte means data, one without
    // it the end of input. Zero bytes would not tell the two apart, and on
    // a datagram socket without the peek would take the datagram.
    b->buf.len = 1;
    b->buf.buf = &b->byte;
    b->flags = MSG_PEEK;
    DWORD got = 0;
    if (WSARecv(reinterpret_cast<SOCKET>(b->handle), &b->buf, 1, &got, &b->flags, &b->ov, nullptr) == 0 ||
        WSAGetLastError() == WSA_IO_PENDING) {
        b->pending = true;
        InterlockedIncrement(&e->counters.outstanding);
        return 0;
    }
    switch (WSAGetLastError()) {
        case WSAENOTSOCK: b->dead = true; return KIV_POLLNVAL;
        case WSAENOTCONN:  // listening or not yet connected
        case WSAEINVAL:    // not bound
        case WSAEOPNOTSUPP:
        case WSAESHUTDOWN: return -1;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENETRESET: return KIV_POLLERR | KIV_POLLHUP;
        default: return KIV_POLLERR;
    }
}

// Issues the watch's poll request to the driver. 0 when it is out, else
// the events to report at once.
int issue_afd(Engine *e, Watch *w) noexcept {
    const auto sock = reinterpret_cast<SOCKET>(w->handle);
    if (w->base == nullptr) {
        // The driver knows only the base socket beneath any layered
        // provider; where there is none the socket is its own base.
        SOCKET base = INVALID_SOCKET;
        DWORD bytes = 0;
        if (WSAIoctl(sock, SIO_BASE_HANDLE, nullptr, 0, &base, sizeof(base), &bytes, nullptr, nullptr) != 0 ||
            base == INVALID_SOCKET) {
            base = sock;
        }
        w->base = reinterpret_cast<HANDLE>(base);
    }
    const kiv_int16_t req = w->fd.requested;
    // A descriptor that writes and does not read is not told of the peer's
    // close (its writes tell it), only of room, a reset, a failed connect.
    ULONG events = kAfdAbort | kAfdLocalClose | kAfdConnectFail;
    if (!waits_to_write_only(req)) {
        events |= kAfdDisconnect;
    }
    if ((req & KIV_POLLIN) && w->in_via_afd) {
        events |= kAfdReceive | kAfdAccept;
    }
    if (req & KIV_POLLPRI) {
        events |= kAfdReceiveExpedited;
    }
    if (req & KIV_POLLOUT) {
        events |= kAfdSend;
    }
    std::memset(&w->afd_ov, 0, sizeof(w->afd_ov));
    w->afd.timeout.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
    w->afd.count = 1;
    w->afd.exclusive = FALSE;
    w->afd.handles[0].handle = w->base;
    w->afd.handles[0].events = events;
    w->afd.handles[0].status = 0;
    const NTSTATUS st = kiv::kiv_winapi_NtDeviceIoControlFile(
        e->afd, nullptr, nullptr, &w->afd_ov, reinterpret_cast<PIO_STATUS_BLOCK>(&w->afd_ov.Internal),
        kIoctlAfdPoll, &w->afd, sizeof(w->afd), &w->afd, sizeof(w->afd));
    if (st == kStatusPending || st >= 0) {
        w->afd_pending = true;
        InterlockedIncrement(&e->counters.outstanding);
        return 0;
    }
    if (st == kStatusInvalidHandle) {
        w->closed = true;
        return KIV_POLLNVAL;
    }
    return KIV_POLLERR;
}

// Turns a hot watch that is not ready cold: issues what it waits on. 0 when
// it is cold now, else events to report instead (a request could not be
// issued because of the state the watch is in).
kiv_int16_t arm(Engine *e, Watch *w) noexcept {
    if (w->closed) {
        return KIV_POLLNVAL;
    }
    const kiv_int16_t req = w->fd.requested;
    if (w->pipe) {
        Binding *b = w->binding;
        if (b->dead) {
            w->closed = true;
            return KIV_POLLNVAL;
        }
        if (!b->pending) {
            const int r = issue_read(e, b);
            if (r > 0) {
                return static_cast<kiv_int16_t>(r);
            }
        }
        make_cold(e, w);
        return 0;
    }
    // Hang-ups and errors alone are the driver's to tell.
    bool need_afd = (req & (KIV_POLLPRI | KIV_POLLOUT)) || !(req & KIV_POLLIN);
    if ((req & KIV_POLLIN) && !w->in_via_afd && w->binding == nullptr && w->fd.desc.s->type == SOCK_STREAM &&
        w->fd.desc.s->remote_unknown) {
        // A receive on a listening socket waits under Wine until the set
        // is destroyed, whatever connects: the driver tells of
        // connections. Only a socket whose peer the library does not know
        // can be one.
        BOOL listening = FALSE;
        int len = sizeof(listening);
        if (getsockopt(reinterpret_cast<SOCKET>(w->handle), SOL_SOCKET, SO_ACCEPTCONN,
                       reinterpret_cast<char *>(&listening), &len) == 0 &&
            listening) {
            w->in_via_afd = true;
        }
    }
    if ((req & KIV_POLLIN) && !w->in_via_afd) {
        Binding *b = w->binding != nullptr ? w->binding : attach(e, w);
        if (b == nullptr) {
            w->in_via_afd = true;
        } else if (b->dead) {
            w->closed = true;
            return KIV_POLLNVAL;
        } else if (!b->pending) {
            const int r = issue_read(e, b);
            if (r > 0) {
                return static_cast<kiv_int16_t>(r);
            }
            if (r < 0) {
                w->in_via_afd = true;
            }
        }
    }
    if ((req & KIV_POLLIN) && w->in_via_afd) {
        need_afd = true;
    }
    if (need_afd && !w->afd_pending) {
        const int r = issue_afd(e, w);
        if (r > 0) {
            return static_cast<kiv_int16_t>(r);
        }
    }
    make_cold(e, w);
    return 0;
}

bool ensure_scratch(Engine *e, kiv_uint32_t n) noexcept {
    if (n <= e->scratch) {
        return true;
    }
    kiv_uint32_t want = e->scratch != 0 ? e->scratch : 64;
    while (want < n) {
        want *= 2;
    }
    HANDLE heap = GetProcessHeap();
    auto *pfds = static_cast<WSAPOLLFD *>(HeapAlloc(heap, 0, want * sizeof(WSAPOLLFD)));
    auto *pwatches = static_cast<Watch **>(HeapAlloc(heap, 0, want * sizeof(Watch *)));
    auto *pgens = static_cast<kiv_uint32_t *>(HeapAlloc(heap, 0, want * sizeof(kiv_uint32_t)));
    if (pfds == nullptr || pwatches == nullptr || pgens == nullptr) {
        HeapFree(heap, 0, pfds);
        HeapFree(heap, 0, pwatches);
        HeapFree(heap, 0, pgens);
        return false;
    }
    HeapFree(heap, 0, e->pfds);
    HeapFree(heap, 0, e->pwatches);
    HeapFree(heap, 0, e->pgens);
    e->pfds = pfds;
    e->pwatches = pwatches;
    e->pgens = pgens;
    e->scratch = want;
    return true;
}

// Asks about every hot watch not reported in this poll yet: reports the
// ready ones and turns the others cold.
kiv_status_t check_hot(Engine *e) noexcept {
    kiv_uint32_t hot = 0;
    for (Watch *w = e->hot_head; w != nullptr; w = w->hot_next) {
        ++hot;
    }
    if (hot == 0) {
        return KIV_SUCCESS;
    }
    if (!ensure_scratch(e, hot)) {
        return KIV_ENOMEM;
    }
    kiv_uint32_t nsock = 0;
    kiv_uint32_t npipe = 0;
    for (Watch *w = e->hot_head, *next = nullptr; w != nullptr; w = next) {
        next = w->hot_next;
        if (w->reported == e->round) {
            continue;
        }
        // An object that no longer holds the handle was closed: its handle
        // value may already be another object's.
        const HANDLE now = w->pipe ? w->fd.desc.f->handle : reinterpret_cast<HANDLE>(w->fd.desc.s->os_sock);
        if (w->closed || now != w->handle) {
            w->closed = true;
            report(e, w, KIV_POLLNVAL);
            continue;
        }
        // The handle is copied: the record may change while the lock is
        // let go.
        const kiv_uint32_t slot = w->pipe ? hot - 1 - npipe++ : nsock++;
        e->pfds[slot].fd = reinterpret_cast<SOCKET>(w->handle);
        e->pfds[slot].events = to_native_events(w->fd.requested);
        e->pfds[slot].revents = 0;
        e->pwatches[slot] = w;
        e->pgens[slot] = w->gen;
    }
    if (nsock == 0 && npipe == 0) {
        return KIV_SUCCESS;
    }
    e->poller_out = true;
    unlock(e);
    int ready = nsock != 0 ? kiv::kiv_winapi_WSAPoll(e->pfds, nsock, 0) : 0;
    int err = ready == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (ready == SOCKET_ERROR && err == WSAENOTSOCK) {
        // A socket closed meanwhile (by another thread, or not through the
        // library) fails the whole call here: ask one by one, and that one
        // is no longer valid.
        ready = 0;
        err = 0;
        for (kiv_uint32_t i = 0; i < nsock; ++i) {
            if (kiv::kiv_winapi_WSAPoll(&e->pfds[i], 1, 0) == SOCKET_ERROR) {
                e->pfds[i].revents = POLLNVAL;
            }
        }
    }
    for (kiv_uint32_t i = 0; i < npipe; ++i) {
        const kiv_uint32_t slot = hot - 1 - i;
        e->pfds[slot].revents = pipe_events(reinterpret_cast<HANDLE>(e->pfds[slot].fd));
    }
    lock(e);
    e->poller_out = false;
    if (ready == SOCKET_ERROR) {
        return kiv::failure_from(static_cast<DWORD>(err));
    }
    for (kiv_uint32_t k = 0; k < nsock + npipe; ++k) {
        const kiv_uint32_t slot = k < nsock ? k : hot - 1 - (k - nsock);
        Watch *w = e->pwatches[slot];
        // Removed (or removed and reused) while the lock was let go.
        if (w->gen != e->pgens[slot] || w->state != State::Hot) {
            continue;
        }
        kiv_int16_t events = k < nsock ? kiv::events_from_poll(w->fd, e->pfds[slot].fd, e->pfds[slot].revents)
                                       : e->pfds[slot].revents;
        // A hang-up alone, to a descriptor that waits to write and not to
        // read: it learns of the hang-up from its writes, and what it waits
        // for is room. WSAPoll cannot leave the hang-up out of its answer,
        // so "poll" must report it; this set can wait for the room itself.
        if (events == KIV_POLLHUP && waits_to_write_only(w->fd.requested)) {
            events = 0;
        }
        if (events == 0) {
            events = w->hint;
        }
        w->hint = 0;
        if (events == 0) {
            events = arm(e, w);
        }
        if (events != 0) {
            report(e, w, events);
        }
    }
    return KIV_SUCCESS;
}

// Takes in the packets of one wait.
void process(Engine *e, ULONG n) noexcept {
    for (ULONG i = 0; i < n; ++i) {
        const OVERLAPPED_ENTRY &entry = e->entries[i];
        const ULONG_PTR key = entry.lpCompletionKey;
        OVERLAPPED *ov = entry.lpOverlapped;
        if (key == kWakeKey) {
            e->wake_pending.store(0);
            e->woke = true;
            continue;
        }
        if (key == kKickKey) {
            e->kick_pending.store(0);
            continue;
        }
        if (key == kHelperKey) {
            if (ov == nullptr) {
                continue;
            }
            Watch *w = reinterpret_cast<Watch *>(ov);
            w->afd_pending = false;
            InterlockedDecrement(&e->counters.outstanding);
            if (w->state == State::Zombie) {
                free_watch(e, w);
                continue;
            }
            if (w->state == State::Free) {
                continue;
            }
            if (static_cast<LONG>(ov->Internal) >= 0 && w->afd.count == 1) {
                w->hint |= from_afd_events(w->afd.handles[0].events, w->fd.requested);
                if (w->afd.handles[0].events & kAfdLocalClose) {
                    w->closed = true;
                }
            }
            make_hot(e, w);
            continue;
        }
        auto *b = reinterpret_cast<Binding *>(key);
        // A request of somebody else's on a handle tied to this port.
        if (ov != &b->ov) {
            continue;
        }
        b->pending = false;
        InterlockedDecrement(&e->counters.outstanding);
        const auto status = static_cast<LONG>(ov->Internal);
        b->cancelling = false;
        // A cancellation that the set did not ask for is no closing: the
        // library's own timed reads and sends cancel every request their
        // thread issued on the handle (CancelIo), this one included. The
        // descriptor is asked again and, when still open, armed again.
        if (status == kStatusHandlesClosed || status == kStatusInvalidHandle ||
            status == kStatusLocalDisconnect) {
            b->dead = true;
            // A new handle of the same value is a new object, to be tied
            // anew.
            bind_unmap(e, b);
        }
        if (b->watches == nullptr) {
            binding_settle(e, b);
            continue;
        }
        // What the request saw: data, the end of input, or a failure.
        kiv_int16_t events = 0;
        kiv_int16_t hint = 0;
        if (b->dead) {
            events = KIV_POLLNVAL;
        } else if (b->pipe) {
            events = status == 0 ? KIV_POLLIN : status == kStatusPipeBroken ? KIV_POLLIN | KIV_POLLHUP : 0;
            hint = events != 0 ? events : status == kStatusCancelled ? 0 : KIV_POLLERR;
        } else if (b->stream ? status == 0 && entry.dwNumberOfBytesTransferred == 1
                             : status == 0 || status == kStatusBufferOverflow) {
            events = KIV_POLLIN;  // WSAPoll tells the rest for other watches
        } else if (status != kStatusCancelled && status != kStatusInvalidConnection) {
            // The end of input, or a reset: nothing left to read (the
            // request is a readability one, so the descriptor reads).
            hint = KIV_POLLIN | KIV_POLLHUP;
        }
        for (Watch *w = b->watches; w != nullptr; w = w->bind_next) {
            if (status == kStatusInvalidConnection) {
                // A listening socket under Wine: its receive waits until a
                // connection comes and then fails. The driver tells it.
                w->in_via_afd = true;
            }
            if (b->dead) {
                w->closed = true;
                report(e, w, KIV_POLLNVAL);
            } else if (events != 0 && (b->pipe || (w->fd.requested &
                                                   (KIV_POLLIN | KIV_POLLPRI | KIV_POLLOUT)) == KIV_POLLIN)) {
                report(e, w, events);
            } else {
                w->hint |= hint;
                make_hot(e, w);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The engine's operations

kiv_uint32_t buckets_for(kiv_uint64_t n) noexcept {
    kiv_uint32_t b = 16;
    while (b < n && b < 65536) {
        b *= 2;
    }
    return b;
}

kiv_status_t engine_create(Engine **out, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags,
                           kiv_uint32_t *count_mirror) noexcept {
    *out = nullptr;
    if (!kiv::kiv_winapi_ld_NtDeviceIoControlFile() || !kiv::kiv_winapi_ld_WSAPoll()) {
        return KIV_ENOTIMPL;
    }
    if (size > 0x7FFFFFFFu / sizeof(kiv_pollfd_t)) {
        return KIV_EINVAL;
    }
    void *mem = kiv_palloc(pool, sizeof(Engine));
    const kiv_uint32_t nd = buckets_for(size);
    const kiv_uint32_t nb = buckets_for(kiv_uint64_t{size} * 2);
    auto *desc_buckets = static_cast<Watch **>(kiv_pcalloc(pool, nd * sizeof(Watch *)));
    auto *bind_buckets = static_cast<Binding **>(kiv_pcalloc(pool, nb * sizeof(Binding *)));
    auto *results = static_cast<kiv_pollfd_t *>(kiv_palloc(pool, size * sizeof(kiv_pollfd_t) + 1));
    auto *ready = static_cast<Watch **>(kiv_palloc(pool, size * sizeof(Watch *) + 1));
    auto *ready_gen = static_cast<kiv_uint32_t *>(kiv_palloc(pool, size * sizeof(kiv_uint32_t) + 1));
    if (mem == nullptr || desc_buckets == nullptr || bind_buckets == nullptr || results == nullptr ||
        ready == nullptr || ready_gen == nullptr) {
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    kiv::UniqueHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!port) {
        return kiv::os_failure();
    }
    // The helper carries the driver's poll requests; any socket of the
    // system's own provider will do. It is the set's alone, so every
    // packet with its key is the set's.
    kiv::UniqueSocket helper(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (!helper) {
        helper.reset(WSASocketW(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    }
    if (!helper) {
        return kiv::net_failure();
    }
    kiv_status_t rv = kiv::sock_noinherit(helper.get());
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // The driver takes its requests on the base socket beneath any layered
    // provider (where there is none, the socket itself).
    SOCKET base = INVALID_SOCKET;
    DWORD bytes = 0;
    if (WSAIoctl(helper.get(), SIO_BASE_HANDLE, nullptr, 0, &base, sizeof(base), &bytes, nullptr, nullptr) !=
            0 ||
        base == INVALID_SOCKET) {
        base = helper.get();
    }
    if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(base), port.get(), kHelperKey, 0) == nullptr) {
        return kiv::os_failure();
    }
    auto *e = new (mem) Engine{};
    e->port = port.release();
    e->helper = helper.release();
    e->afd = reinterpret_cast<HANDLE>(base);
    InitializeCriticalSection(&e->cs);
    e->threadsafe = (flags & KIV_POLLSET_THREADSAFE) != 0;
    e->capacity = size;
    e->count_mirror = count_mirror;
    e->round = 1;
    e->desc_buckets = desc_buckets;
    e->desc_mask = nd - 1;
    e->bind_buckets = bind_buckets;
    e->bind_mask = nb - 1;
    e->results = results;
    e->ready = ready;
    e->ready_gen = ready_gen;
    *out = e;
    return KIV_SUCCESS;
}

// Gives back every request and releases what the set holds; its records
// go only once the system holds none of them.
kiv_status_t engine_destroy(void *theengine) {
    auto *e = static_cast<Engine *>(theengine);
    lock(e);
    if (e->closed) {
        unlock(e);
        return KIV_SUCCESS;
    }
    e->closed = true;
    CancelIoEx(e->afd, nullptr);
    closesocket(e->helper);
    e->helper = INVALID_SOCKET;
    for (Block *block = e->blocks; block != nullptr; block = block->next) {
        if (block->watches) {
            continue;
        }
        auto *bindings = reinterpret_cast<Binding *>(block->records);
        for (kiv_uint32_t i = 0; i < block->n; ++i) {
            if (bindings[i].pending) {
                CancelIoEx(bindings[i].handle, &bindings[i].ov);
            }
        }
    }
    const kiv::Deadline drain(kDrainMs);
    while (e->counters.outstanding > 0) {
        const DWORD ms = drain.remaining_ms();
        if (ms == 0) {
            break;
        }
        ULONG n = 0;
        if (!GetQueuedCompletionStatusEx(e->port, e->entries, kBatch, &n, ms < 100 ? ms : 100, FALSE)) {
            continue;
        }
        for (ULONG i = 0; i < n; ++i) {
            const ULONG_PTR key = e->entries[i].lpCompletionKey;
            OVERLAPPED *ov = e->entries[i].lpOverlapped;
            if (key == kHelperKey && ov != nullptr) {
                reinterpret_cast<Watch *>(ov)->afd_pending = false;
                InterlockedDecrement(&e->counters.outstanding);
            } else if (key > kKickKey && ov == &reinterpret_cast<Binding *>(key)->ov) {
                reinterpret_cast<Binding *>(key)->pending = false;
                InterlockedDecrement(&e->counters.outstanding);
            }
        }
    }
    CloseHandle(e->port);
    e->port = nullptr;
    HANDLE heap = GetProcessHeap();
    if (e->counters.outstanding == 0) {
        for (Block *block = e->blocks, *next = nullptr; block != nullptr; block = next) {
            next = block->next;
            HeapFree(heap, 0, block);
        }
    }
    e->blocks = nullptr;
    e->free_watches = nullptr;
    e->free_bindings = nullptr;
    HeapFree(heap, 0, e->pfds);
    HeapFree(heap, 0, e->pwatches);
    HeapFree(heap, 0, e->pgens);
    e->pfds = nullptr;
    e->pwatches = nullptr;
    e->pgens = nullptr;
    e->scratch = 0;
    unlock(e);
    DeleteCriticalSection(&e->cs);
    e->threadsafe = false;  // nothing to lock any more
    return KIV_SUCCESS;
}

kiv_status_t engine_add(Engine *e, const kiv_pollfd_t *fd, kiv_pollfd_t *caller) noexcept {
    if (fd == nullptr) {
        return KIV_EINVAL;
    }
    lock(e);
    struct Unlock {
        Engine *e;
        ~Unlock() { unlock(e); }
    } guard{e};
    if (e->closed) {
        return KIV_EINIT;
    }
    if (e->count == e->capacity) {
        return KIV_ENOMEM;
    }
    HANDLE handle = nullptr;
    bool pipe = false;
    if (fd->desc_type == KIV_POLL_SOCKET) {
        if (fd->desc.s == nullptr) {
            return KIV_EBADF;
        }
        handle = reinterpret_cast<HANDLE>(fd->desc.s->os_sock);
    } else if (fd->desc_type == KIV_POLL_FILE) {
        // Pipe ends opened for overlapped use, watched for reading.
        if (fd->desc.f == nullptr || !fd->desc.f->is_pipe) {
            return KIV_EBADF;
        }
        if (fd->requested & (KIV_POLLOUT | KIV_POLLPRI)) {
            return KIV_EINVAL;
        }
        handle = fd->desc.f->handle;
        pipe = true;
        // A handle opened for waiting I/O would make the zero-byte read
        // wait in the poll itself.
        IO_STATUS_BLOCK io{};
        ULONG mode = 0;
        const NTSTATUS st = kiv::kiv_winapi_ZwQueryInformationFile(handle, &io, &mode, sizeof(mode),
                                                                   static_cast<FILE_INFORMATION_CLASS>(16));
        if (st < 0 || (mode & 0x30) != 0) {
            return KIV_EBADF;
        }
    } else {
        return KIV_EBADF;
    }
    Watch *w = new_watch(e);
    if (w == nullptr) {
        return KIV_ENOMEM;
    }
    w->fd = *fd;
    w->fd.returned = 0;
    w->caller = caller;
    w->handle = handle;
    w->pipe = pipe;
    w->state = State::Free;
    if (pipe && attach(e, w) == nullptr) {
        free_watch(e, w);
        return KIV_EBADF;  // tied to another port: nothing else can wait on a pipe here
    }
    if (!pipe && handle == reinterpret_cast<HANDLE>(INVALID_SOCKET)) {
        w->closed = true;
    }
    Watch *&head = e->desc_buckets[hash_ptr(fd->desc.s) & e->desc_mask];
    w->desc_next = head;
    head = w;
    make_hot(e, w);
    ++e->count;
    if (e->count_mirror != nullptr) {
        *e->count_mirror = e->count;
    }
    // A poller waiting in another thread knows nothing of the new watch.
    if (e->threadsafe && e->poller_out && e->kick_pending.exchange(1) == 0) {
        if (!PostQueuedCompletionStatus(e->port, 0, kKickKey, nullptr)) {
            e->kick_pending.store(0);
        }
    }
    return KIV_SUCCESS;
}

// Takes the watch out of every list; the system gives back what it holds of
// the watch later, and its record is reused only then.
void detach(Engine *e, Watch *w) noexcept {
    if (w->state == State::Hot) {
        hot_unlink(e, w);
    }
    detach_binding(e, w);
    --e->count;
    if (w->afd_pending) {
        CancelIoEx(e->afd, &w->afd_ov);
        w->state = State::Zombie;
        ++w->gen;
    } else {
        free_watch(e, w);
    }
}

kiv_status_t engine_remove(Engine *e, const void *desc) noexcept {
    lock(e);
    bool found = false;
    if (!e->closed) {
        Watch **p = &e->desc_buckets[hash_ptr(desc) & e->desc_mask];
        while (*p != nullptr) {
            Watch *w = *p;
            if (w->fd.desc.s != desc) {
                p = &w->desc_next;
                continue;
            }
            *p = w->desc_next;
            detach(e, w);
            found = true;
        }
        if (e->count_mirror != nullptr) {
            *e->count_mirror = e->count;
        }
    }
    unlock(e);
    return found ? KIV_SUCCESS : KIV_NOTFOUND;
}

// Gives every watch of descriptor->desc the descriptor's events, pool and
// user data. A watch waiting for the old events is looked at again by the
// next poll, which issues what the new ones need; a request still out for
// the old ones only makes it looked at once more.
kiv_status_t engine_modify(Engine *e, const kiv_pollfd_t *fd) noexcept {
    if (fd == nullptr) {
        return KIV_EINVAL;
    }
    if (fd->desc_type != KIV_POLL_SOCKET && fd->desc_type != KIV_POLL_FILE) {
        return KIV_EBADF;
    }
    if (fd->desc_type == KIV_POLL_FILE && (fd->requested & (KIV_POLLOUT | KIV_POLLPRI))) {
        return KIV_EINVAL;
    }
    lock(e);
    bool found = false;
    if (!e->closed) {
        for (Watch *w = e->desc_buckets[hash_ptr(fd->desc.s) & e->desc_mask]; w != nullptr;
             w = w->desc_next) {
            if (w->fd.desc.s != fd->desc.s || w->fd.desc_type != fd->desc_type) {
                continue;
            }
            w->fd.pool = fd->pool;
            w->fd.requested = fd->requested;
            w->fd.user_data = fd->user_data;
            w->hint = 0;
            make_hot(e, w);
            found = true;
        }
        if (found && e->threadsafe && e->poller_out && e->kick_pending.exchange(1) == 0 &&
            !PostQueuedCompletionStatus(e->port, 0, kKickKey, nullptr)) {
            e->kick_pending.store(0);
        }
    }
    unlock(e);
    // A file other than a watched pipe is refused as by the other providers.
    return found ? KIV_SUCCESS : fd->desc_type == KIV_POLL_FILE ? KIV_EBADF : KIV_NOTFOUND;
}

kiv_status_t engine_wakeup(Engine *e) noexcept {
    if (e->closed) {
        return KIV_EINIT;
    }
    if (e->wake_pending.exchange(1) == 0 && !PostQueuedCompletionStatus(e->port, 0, kWakeKey, nullptr)) {
        const kiv_status_t rv = kiv::os_failure();
        e->wake_pending.store(0);
        return rv;
    }
    return KIV_SUCCESS;
}

// Waits up to ms for packets and takes them in, and then, while the port
// has more (a full batch came), those too, up to what one poll reports.
kiv_status_t dequeue(Engine *e, DWORD ms) noexcept {
    for (;;) {
        ULONG n = 0;
        e->poller_out = true;
        unlock(e);
        const BOOL ok = GetQueuedCompletionStatusEx(e->port, e->entries, kBatch, &n, ms, FALSE);
        const DWORD err = ok ? 0 : GetLastError();
        lock(e);
        e->poller_out = false;
        if (!ok) {
            return err == WAIT_TIMEOUT ? KIV_SUCCESS : kiv::failure_from(err);
        }
        process(e, n);
        if (n < kBatch || e->nready >= e->capacity) {
            return KIV_SUCCESS;
        }
        ms = 0;
    }
}

kiv_status_t engine_poll(Engine *e, kiv_interval_time_t timeout, bool wakeable, kiv_int32_t *num) noexcept {
    *num = 0;
    lock(e);
    struct Unlock {
        Engine *e;
        ~Unlock() { unlock(e); }
    } guard{e};
    if (e->closed) {
        return KIV_EINIT;
    }
    if (++e->round == 0) {
        e->round = 1;
    }
    e->nready = 0;
    e->woke = false;
    // Nothing can ever be ready in an empty set that nobody can wake or
    // add to while it waits. It still takes back what the system returns
    // of the descriptors removed.
    if (e->count == 0 && !wakeable && !e->threadsafe) {
        if (timeout > 0) {
            const kiv::Deadline limit = kiv::Deadline::from_us(timeout);
            for (DWORD ms = limit.remaining_ms(); ms != 0; ms = limit.remaining_ms()) {
                const kiv_status_t rv = dequeue(e, ms);
                if (rv != KIV_SUCCESS) {
                    return rv;
                }
            }
            return KIV_TIMEUP;
        }
        return dequeue(e, 0);
    }
    const kiv::Deadline limit = kiv::Deadline::from_us(timeout);
    for (;;) {
        kiv_status_t rv = check_hot(e);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        if ((rv = dequeue(e, (e->nready != 0 || e->woke) ? 0 : limit.remaining_ms())) != KIV_SUCCESS) {
            return rv;
        }
        if ((rv = check_hot(e)) != KIV_SUCCESS) {
            return rv;
        }
        if (e->nready != 0 || e->woke || limit.remaining_ms() == 0) {
            break;
        }
    }
    *num = static_cast<kiv_int32_t>(e->nready);
    if (e->nready != 0) {
        return KIV_SUCCESS;
    }
    return e->woke ? KIV_EINTR : KIV_TIMEUP;
}

Engine *engine_of(void *impl) noexcept {
    return static_cast<Engine *>(impl);
}

// ---------------------------------------------------------------------------
// The pollset provider

kiv_status_t iocp_create(kiv_pollset_t *pollset, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags) {
    pollset->impl = nullptr;
    Engine *e = nullptr;
    const kiv_status_t rv = engine_create(&e, size, pool, flags, &pollset->count);
    if (rv == KIV_SUCCESS) {
        pollset->impl = e;
    }
    return rv;
}

kiv_status_t iocp_add(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    return engine_add(engine_of(pollset->impl), descriptor, nullptr);
}

kiv_status_t iocp_remove(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    if (descriptor == nullptr) {
        return KIV_EINVAL;
    }
    return engine_remove(engine_of(pollset->impl), descriptor->desc.s);
}

kiv_status_t iocp_modify(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    return engine_modify(engine_of(pollset->impl), descriptor);
}

kiv_status_t iocp_poll(kiv_pollset_t *pollset, kiv_interval_time_t timeout, kiv_int32_t *num,
                       const kiv_pollfd_t **descriptors) {
    Engine *e = engine_of(pollset->impl);
    const kiv_status_t rv = engine_poll(e, timeout, (pollset->flags & KIV_POLLSET_WAKEABLE) != 0, num);
    if (descriptors != nullptr) {
        *descriptors = e->results;
    }
    return rv;
}

kiv_status_t iocp_cleanup(kiv_pollset_t *pollset) {
    return pollset->impl != nullptr ? engine_destroy(pollset->impl) : KIV_SUCCESS;
}

kiv_status_t iocp_wakeup(kiv_pollset_t *pollset) {
    if (!(pollset->flags & KIV_POLLSET_WAKEABLE) || pollset->impl == nullptr) {
        return KIV_EINIT;
    }
    return engine_wakeup(engine_of(pollset->impl));
}

// ---------------------------------------------------------------------------
// The poll-callback provider: the same engine, keeping the caller's records

kiv_status_t iocpcb_create(kiv_pollcb_t *pollcb, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags) {
    pollcb->impl = nullptr;
    Engine *e = nullptr;
    kiv_status_t rv = engine_create(&e, size, pool, flags, &pollcb->count);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if ((rv = kiv::cleanup_register(pool, e, engine_destroy, kiv_pool_cleanup_null)) != KIV_SUCCESS) {
        engine_destroy(e);
        return rv;
    }
    pollcb->impl = e;
    return KIV_SUCCESS;
}

kiv_status_t iocpcb_add(kiv_pollcb_t *pollcb, kiv_pollfd_t *descriptor) {
    return engine_add(engine_of(pollcb->impl), descriptor, descriptor);
}

kiv_status_t iocpcb_remove(kiv_pollcb_t *pollcb, kiv_pollfd_t *descriptor) {
    if (descriptor == nullptr) {
        return KIV_EINVAL;
    }
    return engine_remove(engine_of(pollcb->impl), descriptor->desc.s);
}

kiv_status_t iocpcb_poll(kiv_pollcb_t *pollcb, kiv_interval_time_t timeout, kiv_pollcb_cb_t func,
                         void *baton) {
    Engine *e = engine_of(pollcb->impl);
    kiv_int32_t n = 0;
    const kiv_status_t rv = engine_poll(e, timeout, false, &n);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    for (kiv_int32_t i = 0; i < n; ++i) {
        // A callback may remove later descriptors: those are not called.
        lock(e);
        Watch *w = e->ready[i];
        kiv_pollfd_t *caller = w->gen == e->ready_gen[i] ? w->caller : nullptr;
        unlock(e);
        if (caller == nullptr) {
            continue;
        }
        caller->returned = e->results[i].returned;
        const kiv_status_t st = func(baton, caller);
        if (st != KIV_SUCCESS) {
            return st;
        }
    }
    return KIV_SUCCESS;
}

}  // namespace

namespace kiv {

const kiv_pollset_provider_t kiv_pollset_provider_iocp = {
    iocp_create, iocp_add, iocp_remove, iocp_poll, iocp_cleanup, "iocp", iocp_modify, iocp_wakeup,
};

const kiv_pollcb_provider_t kiv_pollcb_provider_iocp = {
    iocpcb_create, iocpcb_add, iocpcb_remove, iocpcb_poll, "iocp",
};

}  // namespace kiv
