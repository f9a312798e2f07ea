// Pollsets: choosing a provider and falling back to the default one, the
// wake-up channel that lets another thread end a wait, and the calls that
// forward to the provider.
#include "internal/failure.h"
#include "memory/cleanup.h"
#include "poll/iocp_internal.h"

#include "kiv_poll.h"

namespace {

// The method a pollset falls back to when the one asked for has no
// provider or declines.
constexpr kiv_pollset_method_e pollset_default_method = KIV_POLLSET_SELECT;

const kiv_pollset_provider_t *pollset_provider(kiv_pollset_method_e method) noexcept {
    switch (method) {
        case KIV_POLLSET_SELECT: return &kiv::kiv_pollset_provider_select;
        case KIV_POLLSET_POLL: return &kiv::kiv_pollset_provider_poll;
        case KIV_POLLSET_IOCP: return &kiv::kiv_pollset_provider_iocp;
        default: return nullptr;
    }
}

// Runs from the pool or through kiv_pollset_destroy. The provider goes first, while the wake-up
// ends it may be watching are still open. Each end is set to null once closed, which is what
// kiv_pollset_wakeup and the drain test for.
kiv_status_t pollset_cleanup(void *thepollset) {
    auto *pollset = static_cast<kiv_pollset_t *>(thepollset);
    if (pollset->provider->cleanup != nullptr) {
        pollset->provider->cleanup(pollset);
    }
    if (pollset->flags & KIV_POLLSET_WAKEABLE) {
        for (kiv_file_t *&end : pollset->wakeup_pipe) {
            if (end != nullptr) {
                kiv::kiv_file_socket_pipe_close(end);
                end = nullptr;
            }
        }
    }
    return KIV_SUCCESS;
}

// Makes the channel and watches its reading end, index 0, as an ordinary entry of the set. The add
// goes through pollset->provider, so this may run only after the provider's create has succeeded.
// The entry takes one place of the capacity.
kiv_status_t create_wakeup_pipe(kiv_pollset_t *pollset) noexcept {
    kiv_status_t rv =
        kiv::kiv_file_socket_pipe_create(&pollset->wakeup_pipe[0], &pollset->wakeup_pipe[1], pollset->pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    kiv_pollfd_t &pfd = pollset->wakeup_pfd;
    pfd.pool = pollset->pool;
    // Marked as a file although the end is a socket: the select provider tells the wake-up entry
    // from the caller's sockets by this type, keeps it out of the results and refuses to remove
    // it.
    pfd.desc_type = KIV_POLL_FILE;
    pfd.requested = KIV_POLLIN;
    pfd.returned = 0;
    pfd.desc.f = pollset->wakeup_pipe[0];
    pfd.user_data = nullptr;
    rv = kiv_pollset_add(pollset, &pfd);
    if (rv != KIV_SUCCESS) {
        // No cleanup will be registered: close the two sockets now.
        for (kiv_file_t *&end : pollset->wakeup_pipe) {
            kiv::kiv_file_socket_pipe_close(end);
            end = nullptr;
        }
    }
    return rv;
}

}  // namespace

namespace kiv {

// Called by a provider once the reading end is readable; undrained bytes would make the next wait
// return at once. The end is null in a set that is not wakeable or has been cleaned up.
void kiv_pollset_drain_wakeup_pipe(kiv_pollset_t *pollset) noexcept {
    if (pollset->wakeup_pipe[0] != nullptr) {
        socket_pipe_drain(pollset->wakeup_pipe[0]);
    }
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_pollset_create_ex(kiv_pollset_t **ret_pollset, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags,
                      kiv_pollset_method_e method) {
    *ret_pollset = nullptr;
    if (method == KIV_POLLSET_DEFAULT) {
        // WSAPoll is preferred; its provider declines where it is missing.
        // Only the completion-port provider makes thread-safe sets.
        method = (flags & KIV_POLLSET_THREADSAFE) ? KIV_POLLSET_IOCP : KIV_POLLSET_POLL;
    }
    const kiv_pollset_provider_t *provider = pollset_provider(method);
    while (provider == nullptr) {
        if ((flags & KIV_POLLSET_NODEFAULT) || method == pollset_default_method) {
            return KIV_ENOTIMPL;
        }
        method = pollset_default_method;
        provider = pollset_provider(method);
    }
    const bool wakeable = (flags & KIV_POLLSET_WAKEABLE) != 0;
    if (wakeable && size == 0xFFFFFFFFu) {
        return KIV_EINVAL;  // no room for the wake-up descriptor
    }
    // The wake-up socket pair takes a place of its own; a provider that
    // wakes its polls by itself needs none.
    const auto places = [&](const kiv_pollset_provider_t *p) {
        return wakeable && p->wakeup == nullptr ? size + 1 : size;
    };
    auto *pollset = static_cast<kiv_pollset_t *>(kiv_palloc(pool, sizeof(kiv_pollset_t)));
    if (pollset == nullptr) {
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    pollset->pool = pool;
    pollset->count = 0;
    pollset->capacity = places(provider);
    pollset->flags = flags;
    pollset->wakeup_pipe[0] = nullptr;
    pollset->wakeup_pipe[1] = nullptr;
    pollset->wakeup_pfd = kiv_pollfd_t{};
    pollset->impl = nullptr;
    pollset->provider = provider;

    kiv_status_t rv = provider->create(pollset, pollset->capacity, pool, flags);
    if (rv == KIV_ENOTIMPL) {
        if (method == pollset_default_method || (flags & KIV_POLLSET_NODEFAULT)) {
            return rv;
        }
        provider = pollset_provider(pollset_default_method);
        if (provider == nullptr) {
            return KIV_ENOTIMPL;
        }
        pollset->capacity = places(provider);
        rv = provider->create(pollset, pollset->capacity, pool, flags);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        pollset->provider = provider;
    } else if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (wakeable && provider->wakeup == nullptr) {
        rv = create_wakeup_pipe(pollset);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    // Without its cleanup the pool would never close the wake-up sockets.
    if (((flags & KIV_POLLSET_WAKEABLE) || provider->cleanup != nullptr) &&
        kiv::cleanup_register(pool, pollset, pollset_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        pollset_cleanup(pollset);
        return KIV_ENOMEM;
    }
    *ret_pollset = pollset;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_pollset_create(kiv_pollset_t **pollset, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags) {
    return kiv_pollset_create_ex(pollset, size, pool, flags, KIV_POLLSET_DEFAULT);
}

// A set with neither a wake-up channel nor a provider cleanup has nothing to release here; its
// memory stays with the pool.
KIV_DECLARE(kiv_status_t) kiv_pollset_destroy(kiv_pollset_t *pollset) {
    if ((pollset->flags & KIV_POLLSET_WAKEABLE) || pollset->provider->cleanup != nullptr) {
        return kiv_pool_cleanup_run(pollset->pool, pollset, pollset_cleanup);
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_pollset_add(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    // A descriptor without its object would be read through a null pointer.
    if (descriptor->desc_type == KIV_POLL_SOCKET && descriptor->desc.s == nullptr) {
        return KIV_EBADF;
    }
    return pollset->provider->add(pollset, descriptor);
}

KIV_DECLARE(kiv_status_t) kiv_pollset_remove(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    return pollset->provider->remove(pollset, descriptor);
}

KIV_DECLARE(kiv_status_t) kiv_pollset_modify(kiv_pollset_t *pollset, const kiv_pollfd_t *descriptor) {
    return pollset->provider->modify(pollset, descriptor);
}

KIV_DECLARE(kiv_status_t)
kiv_pollset_poll(kiv_pollset_t *pollset, kiv_interval_time_t timeout, kiv_int32_t *num,
                 const kiv_pollfd_t **descriptors) {
    // With the select provider the descriptors handed back lie in the set's own result array,
    // which the next poll overwrites.
    return pollset->provider->poll(pollset, timeout, num, descriptors);
}

KIV_DECLARE(kiv_status_t) kiv_pollset_wakeup(kiv_pollset_t *pollset) {
    // A destroyed set has no channel left; it reads as one never made
    // wakeable rather than a write to a closed socket.
    if (pollset->provider->wakeup != nullptr) {
        return pollset->provider->wakeup(pollset);
    }
    if (!(pollset->flags & KIV_POLLSET_WAKEABLE) || pollset->wakeup_pipe[1] == nullptr) {
        return KIV_EINIT;
    }
    return kiv::socket_pipe_wake(pollset->wakeup_pipe[1]);
}

// Names the provider in use, which after a fallback is not the one asked for.
KIV_DECLARE(const char *) kiv_pollset_method_name(kiv_pollset_t *pollset) {
    return pollset->provider->name;
}

// Names the fallback method, "select", while a set created with KIV_POLLSET_DEFAULT tries
// KIV_POLLSET_POLL first.
KIV_DECLARE(const char *) kiv_poll_method_defname(void) {
    const kiv_pollset_provider_t *provider = pollset_provider(pollset_default_method);
    return provider != nullptr ? provider->name : "unknown";
}

}  // extern "C"
