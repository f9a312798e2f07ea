// The "select" pollset provider: three handle sets, each with room for the
// whole pollset (Winsock's select reads the count in the set, so a set is
// not held to fd_set's own size), kept up to date as descriptors come and
// go and copied for each select(). It watches sockets only, and the set's
// own wake-up end (a socket too).
#include <algorithm>
#include <cstring>
#include <new>

#include "internal/error.h"
#include "internal/failure.h"
#include "poll/poll_internal.h"

namespace kiv {

void SocketSet::copy_to(SocketSet to) const noexcept {
    to.native()->fd_count = count();
    std::memcpy(to.array(), array(), count() * sizeof(SOCKET));
}

ReadySet::ReadySet(SocketSet set) noexcept : set_(set), sorted_(set.count() > 16) {
    if (sorted_) {
        std::sort(set.array(), set.array() + set.count());
    }
}

bool ReadySet::contains(SOCKET s) const noexcept {
    if (sorted_) {
        return std::binary_search(set_.array(), set_.array() + set_.count(), s);
    }
    return set_.contains(s);
}

int select_wait(SocketSet read, SocketSet write, SocketSet except, kiv_interval_time_t timeout) noexcept {
    if (read.count() == 0 && write.count() == 0 && except.count() == 0) {
        // Winsock refuses a select on nothing; waiting on nothing is a
        // sleep, and waiting for ever on nothing is a mistake.
        if (timeout < 0) {
            WSASetLastError(WSAEINVAL);
            return SOCKET_ERROR;
        }
        kiv_sleep(timeout);
        return 0;
    }
    // Empty sets are passed as null: nothing to copy or scan.
    fd_set *r = read.count() ? read.native() : nullptr;
    fd_set *w = write.count() ? write.native() : nullptr;
    fd_set *e = except.count() ? except.native() : nullptr;
    if (timeout < 0) {
        return select(0, r, w, e, nullptr);
    }
    // select() empties the sets it is given when nothing is ready: a wait
    // in pieces keeps copies to start each piece from.
    if (timeout > kMaxWaitUs) {
        SocketSet sets[3] = {read, write, except};
        void *saved_blocks[3] = {};
        HANDLE heap = GetProcessHeap();
        bool made = true;
        for (int i = 0; i < 3; ++i) {
            saved_blocks[i] = HeapAlloc(heap, 0, SocketSet::bytes(sets[i].count()));
            if (saved_blocks[i] == nullptr) {
                made = false;
            } else {
                sets[i].copy_to(SocketSet(saved_blocks[i], sets[i].count()));
            }
        }
        int n = SOCKET_ERROR;
        if (!made) {
            WSASetLastError(WSAENOBUFS);
        }
        while (made) {
            const kiv_interval_time_t piece = std::min(timeout, kMaxWaitUs);
            timeval tv{static_cast<long>(piece / 1000000), static_cast<long>(piece % 1000000)};
            n = select(0, r, w, e, &tv);
            if (n != 0 || timeout == piece) {
                break;
            }
            timeout -= piece;
            for (int i = 0; i < 3; ++i) {
                SocketSet(saved_blocks[i], sets[i].room()).copy_to(sets[i]);
            }
        }
        const int err = WSAGetLastError();
        for (void *block : saved_blocks) {
            HeapFree(heap, 0, block);
        }
        WSASetLastError(err);
        return n;
    }
    timeval tv{static_cast<long>(timeout / 1000000), static_cast<long>(timeout % 1000000)};
    return select(0, r, w, e, &tv);
}

int select_without_dead(const SocketSet sets[3], SocketSet copies[3], SocketSet dead) noexcept {
    const int error = WSAGetLastError();
    dead.clear();
    for (int i = 0; i < 3; ++i) {
        for (u_int k = 0; k < sets[i].count(); ++k) {
            const SOCKET s = sets[i].array()[k];
            int type = 0;
            int len = sizeof type;
            if (!dead.contains(s) &&
                (s == INVALID_SOCKET ||
                 (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) == SOCKET_ERROR &&
                  WSAGetLastError() == WSAENOTSOCK))) {
                dead.add(s);
            }
        }
    }
    if (dead.count() == 0) {
        WSASetLastError(error);
        return SOCKET_ERROR;
    }
    bool live = false;
    for (int i = 0; i < 3; ++i) {
        copies[i].clear();
        for (u_int k = 0; k < sets[i].count(); ++k) {
            if (!dead.contains(sets[i].array()[k])) {
                copies[i].add(sets[i].array()[k]);
                live = true;
            }
        }
    }
    return live ? select_wait(copies[0], copies[1], copies[2], 0) : 0;
}

}  // namespace kiv

namespace {

using kiv::SocketSet;

struct kiv_select_impl_t {
    SocketSet read_set;
    SocketSet write_set;
    SocketSet except_set;
    kiv_int32_t max_handle;
    kiv_pollfd_t *query;
    kiv_pollfd_t *result;
    // The native socket of each query entry as it was when added: a socket
    // closed before its removal no longer knows its handle, and the entry
    // it leaves in the sets must still go.
    SOCKET *handles;
    // Whether each entry's socket is watched through the exception set
    // (kiv::watch_exceptions, asked once when it was added).
    bool *except_watch;
    // What each select() is given and fills in, as large as the sets.
    SocketSet read_copy;
    SocketSet write_copy;
    SocketSet except_copy;
    SocketSet dead;  // sockets found closed by the last select()
};

kiv_select_impl_t *impl_of(kiv_pollset_t *pollset) noexcept {
    return static_cast<kiv_select_impl_t *>(pollset->impl);
}

void add_to_sets(kiv_select_impl_t *impl, SOCKET s, kiv_int16_t requested, bool except_watch) noexcept {
    if (requested & KIV_POLLIN) {
        impl->read_set.add(s);
    }
    if (requested & KIV_POLLOUT) {
        impl->write_set.add(s);
    }
    if (except_watch) {
        impl->except_set.add(s);
    }
    if (static_cast<kiv_int32_t>(s) > impl->max_handle) {
        impl->max_handle = static_cast<kiv_int32_t>(s);
    }
}

kiv_status_t select_create(kiv_pollset_t *pollset, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags) {
    if (flags & KIV_POLLSET_THREADSAFE) {
        pollset->impl = nullptr;
        return KIV_ENOTIMPL;
    }
    // The seven sets and three arrays must not wrap around the 32-bit
    // address space.
    if (size >
        0x7FFFFFFFu / (7 * sizeof(SOCKET) + 2 * sizeof(kiv_pollfd_t) + sizeof(SOCKET) + sizeof(bool))) {
        pollset->impl = nullptr;
        return KIV_EINVAL;
    }
    void *mem = kiv_palloc(pool, sizeof(kiv_select_impl_t));
    void *blocks[7];
    for (void *&block : blocks) {
        block = kiv_palloc(pool, SocketSet::bytes(size));
    }
    bool made = mem != nullptr;
    for (void *block : blocks) {
        made = made && block != nullptr;
    }
    if (!made) {
        pollset->impl = nullptr;
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    auto *impl = new (mem) kiv_select_impl_t{SocketSet(blocks[0], size),
                                             SocketSet(blocks[1], size),
                                             SocketSet(blocks[2], size),
                                             0,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             SocketSet(blocks[3], size),
                                             SocketSet(blocks[4], size),
                                             SocketSet(blocks[5], size),
                                             SocketSet(blocks[6], size)};
    impl->read_set.clear();
    impl->write_set.clear();
    impl->except_set.clear();
    impl->query = static_cast<kiv_pollfd_t *>(kiv_palloc(pool, size * sizeof(kiv_pollfd_t) + 1));
    impl->result = static_cast<kiv_pollfd_t *>(kiv_palloc(pool, size * sizeof(kiv_pollfd_t) + 1));
    impl->handles = static_cast<SOCKET *>(kiv_palloc(pool, size * sizeof(SOCKET) + 1));
    impl->except_watch = static_cast<bool *>(kiv_palloc(pool, size * sizeof(bool) + 1));
    if (impl->query == nullptr || impl->result == nullptr || impl->handles == nullptr ||
        impl->except_watch == nullptr) {
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    pollset->impl = impl;
    return KIV_SUCCESS;
}

kiv_status_t select_add(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    kiv_select_impl_t *impl = impl_of(pollset);
    if (pollset->count == pollset->capacity) {
        return KIV_ENOMEM;
    }
    if (descriptor->desc_type != KIV_POLL_SOCKET && !kiv::is_wakeup(pollset, *descriptor)) {
        return KIV_EBADF;
    }
    const SOCKET s = kiv::native_socket(*descriptor);
    impl->query[pollset->count] = *descriptor;
    impl->handles[pollset->count] = s;
    impl->except_watch[pollset->count] = kiv::watch_exceptions(*descriptor, s);
    add_to_sets(impl, s, descriptor->requested, impl->except_watch[pollset->count]);
    ++pollset->count;
    return KIV_SUCCESS;
}

kiv_status_t select_remove(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    kiv_select_impl_t *impl = impl_of(pollset);
    if (descriptor->desc_type != KIV_POLL_SOCKET) {
        return KIV_EBADF;  // the wake-up end can never be removed
    }
    kiv_uint32_t i = 0;
    while (i < pollset->count && impl->query[i].desc.s != descriptor->desc.s) {
        ++i;
    }
    if (i == pollset->count) {
        return KIV_NOTFOUND;
    }
    kiv_uint32_t dst = i;
    for (kiv_uint32_t src = i; src < pollset->count; ++src) {
        if (impl->query[src].desc.s == descriptor->desc.s && impl->query[src].desc_type == KIV_POLL_SOCKET) {
            continue;
        }
        impl->query[dst] = impl->query[src];
        impl->handles[dst] = impl->handles[src];
        impl->except_watch[dst] = impl->except_watch[src];
        ++dst;
    }
    pollset->count = dst;
    // The sets are made again from what is left: a socket that another
    // entry still watches (the same native socket in a second object, or
    // other events of it) stays, and nothing removed lingers.
    impl->read_set.clear();
    impl->write_set.clear();
    impl->except_set.clear();
    impl->max_handle = 0;
    for (kiv_uint32_t k = 0; k < pollset->count; ++k) {
        add_to_sets(impl, impl->handles[k], impl->query[k].requested, impl->except_watch[k]);
    }
    return KIV_SUCCESS;
}

kiv_status_t select_modify(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    kiv_select_impl_t *impl = impl_of(pollset);
    if (descriptor->desc_type != KIV_POLL_SOCKET) {
        return KIV_EBADF;  // the wake-up end cannot be changed
    }
    SOCKET s = INVALID_SOCKET;
    bool found = false;
    for (kiv_uint32_t i = 0; i < pollset->count; ++i) {
        kiv_pollfd_t &q = impl->query[i];
        if (q.desc_type != KIV_POLL_SOCKET || q.desc.s != descriptor->desc.s) {
            continue;
        }
        q.pool = descriptor->pool;
        q.requested = descriptor->requested;
        q.user_data = descriptor->user_data;
        s = impl->handles[i];
        impl->except_watch[i] = kiv::watch_exceptions(q, s);
        found = true;
    }
    if (!found) {
        return KIV_NOTFOUND;
    }
    // Only this socket's place in the three sets changes: what every entry
    // that holds it (another object of the same socket included) wants.
    kiv_int16_t wanted = 0;
    bool except_wanted = false;
    for (kiv_uint32_t i = 0; i < pollset->count; ++i) {
        if (impl->handles[i] == s) {
            wanted |= impl->query[i].requested;
            except_wanted = except_wanted || impl->except_watch[i];
        }
    }
    impl->read_set.remove(s);
    impl->write_set.remove(s);
    impl->except_set.remove(s);
    add_to_sets(impl, s, wanted, except_wanted);
    return KIV_SUCCESS;
}

kiv_status_t select_poll(kiv_pollset_t *pollset, kiv_interval_time_t timeout, kiv_int32_t *num,
                         const kiv_pollfd_t **descriptors) {
    kiv_select_impl_t *impl = impl_of(pollset);
    *num = 0;
    if (pollset->count == 0) {
        if (timeout > 0) {
            kiv_sleep(timeout);
            return KIV_TIMEUP;
        }
        return KIV_SUCCESS;
    }
    SocketSet read_copy = impl->read_copy;
    SocketSet write_copy = impl->write_copy;
    SocketSet except_copy = impl->except_copy;
    impl->read_set.copy_to(read_copy);
    impl->write_set.copy_to(write_copy);
    impl->except_set.copy_to(except_copy);
    int ready = kiv::select_wait(read_copy, write_copy, except_copy, timeout);
    SocketSet dead = impl->dead;
    dead.clear();
    if (ready == SOCKET_ERROR && WSAGetLastError() == WSAENOTSOCK) {
        // A closed socket among them: the others are still reported, and
        // it is, with KIV_POLLNVAL, as the "poll" provider does.
        const SocketSet sets[3] = {impl->read_set, impl->write_set, impl->except_set};
        SocketSet copies[3] = {read_copy, write_copy, except_copy};
        ready = kiv::select_without_dead(sets, copies, dead);
    }
    if (ready == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    if (ready == 0 && dead.count() == 0) {
        return KIV_TIMEUP;
    }
    const kiv::ReadySet readable(read_copy);
    const kiv::ReadySet writable(write_copy);
    const kiv::ReadySet failed(except_copy);
    kiv_status_t rv = KIV_SUCCESS;
    kiv_int32_t j = 0;
    for (kiv_uint32_t i = 0; i < pollset->count; ++i) {
        const kiv_pollfd_t &q = impl->query[i];
        const SOCKET s = impl->handles[i];
        if (q.desc_type != KIV_POLL_SOCKET) {
            // Only the wake-up end is ever added as a file. It is drained
            // only when it is readable: draining it on every poll would
            // read from it while nothing is there.
            if (readable.contains(s)) {
                kiv::kiv_pollset_drain_wakeup_pipe(pollset);
                rv = KIV_EINTR;
            }
            continue;
        }
        // Only what this entry asked for: another one may have put the same
        // socket into a set for other events.
        kiv_int16_t returned = KIV_POLLNVAL;
        if (dead.count() == 0 || !dead.contains(s)) {
            const bool exceptional = impl->except_watch[i] && failed.contains(s);
            returned = kiv::events_from_select(q, s, readable.contains(s), writable.contains(s), exceptional);
        }
        if (returned != 0) {
            impl->result[j] = q;
            impl->result[j].returned = returned;
            ++j;
        }
    }
    *num = j;
    if (j != 0) {
        rv = KIV_SUCCESS;
    }
    if (descriptors != nullptr) {
        *descriptors = impl->result;
    }
    return rv;
}

}  // namespace

namespace kiv {

const kiv_pollset_provider_t kiv_pollset_provider_select = {
    select_create, select_add, select_remove, select_poll, nullptr, "select", select_modify, nullptr,
};

}  // namespace kiv
