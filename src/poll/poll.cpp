// The "poll" pollset provider on WSAPoll (loaded late: older systems lack
// it), the poll-callback provider of the same name, which declines, and
// kiv_poll, one wait over a caller's array through select().
#include <algorithm>

#include "internal/error.h"
#include "internal/failure.h"
#include "internal/lateload.h"
#include "poll/poll_internal.h"

namespace {

struct kiv_poll_impl_t {
    WSAPOLLFD *native;  // the socket (recorded when added) and events of each entry
    kiv_pollfd_t *query;
    kiv_pollfd_t *result;
};

kiv_poll_impl_t *impl_of(kiv_pollset_t *pollset) noexcept {
    return static_cast<kiv_poll_impl_t *>(pollset->impl);
}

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

// WSAPoll within timeout microseconds (negative: without limit). A positive
// timeout is truncated to milliseconds; one longer than a 32-bit
// millisecond count is waited out in pieces instead of being wrapped.
int wsapoll_wait(WSAPOLLFD *fds, ULONG n, kiv_interval_time_t timeout) noexcept {
    for (;;) {
        const kiv_interval_time_t piece = timeout < 0 ? -1 : std::min(timeout, kiv::kMaxWaitUs);
        const INT ms = piece < 0 ? -1 : static_cast<INT>(piece / 1000);
        const int ready = kiv::kiv_winapi_WSAPoll(fds, n, ms);
        if (ready != 0 || piece < 0 || timeout == piece) {
            return ready;
        }
        timeout -= piece;
    }
}

kiv_status_t poll_create(kiv_pollset_t *pollset, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags) {
    pollset->impl = nullptr;
    if ((flags & KIV_POLLSET_THREADSAFE) || !kiv::kiv_winapi_ld_WSAPoll()) {
        return KIV_ENOTIMPL;
    }
    // The three arrays must not wrap around the 32-bit address space.
    if (size > 0x7FFFFFFFu / sizeof(kiv_pollfd_t)) {
        return KIV_EINVAL;
    }
    auto *impl = static_cast<kiv_poll_impl_t *>(kiv_palloc(pool, sizeof(kiv_poll_impl_t)));
    if (impl == nullptr) {
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    impl->native = static_cast<WSAPOLLFD *>(kiv_palloc(pool, size * sizeof(WSAPOLLFD) + 1));
    impl->query = static_cast<kiv_pollfd_t *>(kiv_palloc(pool, size * sizeof(kiv_pollfd_t) + 1));
    impl->result = static_cast<kiv_pollfd_t *>(kiv_palloc(pool, size * sizeof(kiv_pollfd_t) + 1));
    if (impl->native == nullptr || impl->query == nullptr || impl->result == nullptr) {
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    pollset->impl = impl;
    return KIV_SUCCESS;
}

kiv_status_t poll_add(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    kiv_poll_impl_t *impl = impl_of(pollset);
    if (pollset->count == pollset->capacity) {
        return KIV_ENOMEM;
    }
    if (descriptor->desc_type != KIV_POLL_SOCKET && !kiv::is_wakeup(pollset, *descriptor)) {
        return KIV_EBADF;
    }
    impl->query[pollset->count] = *descriptor;
    WSAPOLLFD &native = impl->native[pollset->count];
    native.fd = kiv::native_socket(*descriptor);
    native.events = to_native_events(descriptor->requested);
    native.revents = 0;
    ++pollset->count;
    return KIV_SUCCESS;
}

kiv_status_t poll_remove(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    kiv_poll_impl_t *impl = impl_of(pollset);
    const void *const desc = descriptor->desc.s;
    kiv_uint32_t i = 0;
    while (i < pollset->count && impl->query[i].desc.s != static_cast<const kiv_socket_t *>(desc)) {
        ++i;
    }
    if (i == pollset->count) {
        return KIV_NOTFOUND;
    }
    kiv_uint32_t dst = i;
    for (kiv_uint32_t src = i; src < pollset->count; ++src) {
        if (impl->query[src].desc.s == static_cast<const kiv_socket_t *>(desc)) {
            continue;
        }
        impl->query[dst] = impl->query[src];
        impl->native[dst] = impl->native[src];
        ++dst;
    }
    pollset->count = dst;
    return KIV_SUCCESS;
}

kiv_status_t poll_modify(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    kiv_poll_impl_t *impl = impl_of(pollset);
    if (descriptor->desc_type != KIV_POLL_SOCKET) {
        return KIV_EBADF;  // the wake-up end cannot be changed
    }
    bool found = false;
    for (kiv_uint32_t i = 0; i < pollset->count; ++i) {
        kiv_pollfd_t &q = impl->query[i];
        if (q.desc_type != KIV_POLL_SOCKET || q.desc.s != descriptor->desc.s) {
            continue;
        }
        q.pool = descriptor->pool;
        q.requested = descriptor->requested;
        q.user_data = descriptor->user_data;
        impl->native[i].events = to_native_events(descriptor->requested);
        found = true;
    }
    return found ? KIV_SUCCESS : KIV_NOTFOUND;
}

kiv_status_t poll_poll(kiv_pollset_t *pollset, kiv_interval_time_t timeout, kiv_int32_t *num,
                       const kiv_pollfd_t **descriptors) {
    kiv_poll_impl_t *impl = impl_of(pollset);
    *num = 0;
    if (pollset->count == 0) {
        if (timeout > 0) {
            kiv_sleep(timeout);
            return KIV_TIMEUP;
        }
        return KIV_SUCCESS;
    }
    // A socket closed while in the set ends the wait at once and is
    // reported with KIV_POLLNVAL, as "select" does: Wine's WSAPoll marks
    // such an entry but neither counts it nor ends the wait for it, so the
    // entries are looked at even when it reports nothing.
    for (kiv_uint32_t i = 0; i < pollset->count && timeout != 0; ++i) {
        const kiv_pollfd_t &q = impl->query[i];
        if (q.desc_type == KIV_POLL_SOCKET && q.desc.s->os_sock == INVALID_SOCKET) {
            timeout = 0;
        }
    }
    const int ready = wsapoll_wait(impl->native, pollset->count, timeout);
    if (ready == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    kiv_status_t rv = KIV_SUCCESS;
    kiv_int32_t j = 0;
    for (kiv_uint32_t i = 0; i < pollset->count; ++i) {
        const SHORT revents = impl->native[i].revents;
        if (revents == 0) {
            continue;
        }
        const kiv_pollfd_t &q = impl->query[i];
        if (kiv::is_wakeup(pollset, q)) {
            if (revents & (POLLRDNORM | POLLRDBAND)) {
                kiv::kiv_pollset_drain_wakeup_pipe(pollset);
            }
            rv = KIV_EINTR;
            continue;
        }
        const kiv_int16_t returned = kiv::events_from_poll(q, impl->native[i].fd, revents);
        if (returned == 0) {
            continue;
        }
        impl->result[j] = q;
        impl->result[j].returned = returned;
        ++j;
    }
    *num = j;
    if (j > 0) {
        rv = KIV_SUCCESS;
    } else if (rv == KIV_SUCCESS) {
        return KIV_TIMEUP;
    }
    if (descriptors != nullptr) {
        *descriptors = impl->result;
    }
    return rv;
}

// The poll-callback provider declines: poll-callback sets are not offered
// on this platform, and its other slots are never reached.
kiv_status_t pollcb_create(kiv_pollcb_t *pollcb, kiv_uint32_t, kiv_pool_t *, kiv_uint32_t) {
    pollcb->impl = nullptr;
    return KIV_ENOTIMPL;
}
kiv_status_t pollcb_add(kiv_pollcb_t *, kiv_pollfd_t *) {
    return KIV_ENOTIMPL;
}
kiv_status_t pollcb_remove(kiv_pollcb_t *, kiv_pollfd_t *) {
    return KIV_ENOTIMPL;
}
kiv_status_t pollcb_poll(kiv_pollcb_t *, kiv_interval_time_t, kiv_pollcb_cb_t, void *) {
    return KIV_ENOTIMPL;
}

// Puts a descriptor's socket into the sets its requested events call for;
// false when a set is full.
bool add_to_sets(const kiv_pollfd_t &fd, SOCKET s, kiv::HandleSet *read, kiv::HandleSet *write,
                 kiv::HandleSet *except) noexcept {
    return (!(fd.requested & KIV_POLLIN) || read->add(s)) &&
           (!(fd.requested & KIV_POLLOUT) || write->add(s)) &&
           (!(fd.requested & kiv::kExceptWatch) || except->add(s));
}

// kiv_poll's second look after select() refused its sets for holding a
// closed socket: the sets are made again from the array (select() has
// emptied them) and handed to kiv::select_without_dead. Apart, so that the
// three further sets are on the stack only when they are needed.
int poll_without_dead(const kiv_pollfd_t *aprset, kiv_int32_t used, kiv::HandleSet *read,
                      kiv::HandleSet *write, kiv::HandleSet *except, kiv::HandleSet *dead) noexcept {
    const int error = WSAGetLastError();
    kiv::HandleSet sets[3];
    for (kiv::HandleSet &set : sets) {
        set.clear();
    }
    for (kiv_int32_t i = 0; i < used; ++i) {
        add_to_sets(aprset[i], aprset[i].desc.s->os_sock, &sets[0], &sets[1], &sets[2]);
    }
    const kiv::SocketSet originals[3] = {sets[0].view(), sets[1].view(), sets[2].view()};
    kiv::SocketSet copies[3] = {read->view(), write->view(), except->view()};
    WSASetLastError(error);
    return kiv::select_without_dead(originals, copies, dead->view());
}

}  // namespace

namespace kiv {

const kiv_pollset_provider_t kiv_pollset_provider_poll = {
    poll_create, poll_add, poll_remove, poll_poll, nullptr, "poll", poll_modify, nullptr,
};

const kiv_pollcb_provider_t kiv_pollcb_provider_poll = {
    pollcb_create, pollcb_add, pollcb_remove, pollcb_poll, "poll",
};

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_poll(kiv_pollfd_t *aprset, kiv_int32_t num, kiv_int32_t *nsds, kiv_interval_time_t timeout) {
    *nsds = 0;
    if (num <= 0) {
        if (timeout > 0) {
            kiv_sleep(timeout);
            return KIV_TIMEUP;
        }
        return KIV_SUCCESS;
    }
    // The sets are large (three times 4 KiB): one per call, on the stack.
    kiv::HandleSet read;
    kiv::HandleSet write;
    kiv::HandleSet except;
    read.clear();
    write.clear();
    except.clear();
    kiv_int32_t used = 0;
    for (; used < num; ++used) {
        kiv_pollfd_t &fd = aprset[used];
        if (fd.desc_type == KIV_POLL_FILE) {
            return KIV_EBADF;
        }
        if (fd.desc_type != KIV_POLL_SOCKET) {
            break;  // the end of the array
        }
        if (fd.desc.s == nullptr) {
            return KIV_EBADF;
        }
        fd.returned = 0;
        // A descriptor that does not fit would never be reported: refuse
        // the call instead of waiting without it.
        if (!add_to_sets(fd, fd.desc.s->os_sock, &read, &write, &except)) {
            return KIV_EINVAL;
        }
    }
    if (used == 0) {
        if (timeout > 0) {
            kiv_sleep(timeout);
            return KIV_TIMEUP;
        }
        return KIV_SUCCESS;
    }
    int ready = kiv::select_wait(read.view(), write.view(), except.view(), timeout);
    kiv::HandleSet dead;
    dead.clear();
    if (ready == SOCKET_ERROR && WSAGetLastError() == WSAENOTSOCK) {
        // A closed socket among them: the others are still reported, and
        // it is, with KIV_POLLNVAL, as WSAPoll does.
        ready = poll_without_dead(aprset, used, &read, &write, &except, &dead);
    }
    if (ready == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    if (ready == 0 && dead.fd_count == 0) {
        return KIV_TIMEUP;
    }
    const kiv::ReadySet readable(read.view());
    const kiv::ReadySet writable(write.view());
    const kiv::ReadySet failed(except.view());
    kiv_int32_t count = 0;
    for (kiv_int32_t i = 0; i < used; ++i) {
        kiv_pollfd_t &fd = aprset[i];
        const SOCKET s = fd.desc.s->os_sock;
        if (dead.fd_count != 0 && dead.view().contains(s)) {
            fd.returned = KIV_POLLNVAL;
        } else {
            // Only what this descriptor asked for: another one may have put
            // the same socket into a set for other events.
            const bool exceptional = (fd.requested & kiv::kExceptWatch) && failed.contains(s);
            fd.returned =
                kiv::events_from_select(fd, s, readable.contains(s), writable.contains(s), exceptional);
        }
        if (fd.returned != 0) {
            ++count;
        }
    }
    *nsds = count;
    return KIV_SUCCESS;
}

}  // extern "C"
