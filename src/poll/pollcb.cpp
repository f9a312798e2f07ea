// Poll-callback sets: the provider lookup and fallback of pollsets. The
// completion-port provider makes them; the "poll" one declines every
// creation, and every method falls back to the completion port. The
// operations on a set refuse a null one.
#include "internal/failure.h"
#include "poll/iocp_internal.h"

#include "kiv_poll.h"

namespace {

// The end of the fallback chain: once this method has been tried, creation gives up instead of
// trying again.
constexpr kiv_pollset_method_e pollcb_default_method = KIV_POLLSET_IOCP;

// Null means that the method has no poll-callback provider, as with KIV_POLLSET_SELECT;
// kiv_pollcb_create_ex then falls back or refuses.
const kiv_pollcb_provider_t *pollcb_provider(kiv_pollset_method_e method) noexcept {
    switch (method) {
        case KIV_POLLSET_POLL: return &kiv::kiv_pollcb_provider_poll;
        case KIV_POLLSET_IOCP: return &kiv::kiv_pollcb_provider_iocp;
        default: return nullptr;
    }
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_pollcb_create_ex(kiv_pollcb_t **ret_pollcb, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags,
                     kiv_pollset_method_e method) {
    *ret_pollcb = nullptr;
    if (method == KIV_POLLSET_DEFAULT) {
        method = KIV_POLLSET_IOCP;  // the one provider that makes them
    }
    const kiv_pollcb_provider_t *provider = pollcb_provider(method);
    // Runs at most once. KIV_POLLSET_SELECT, for example, finds no provider, becomes
    // KIV_POLLSET_IOCP and leaves the loop with that one; with KIV_POLLSET_NODEFAULT it returns
    // KIV_ENOTIMPL instead.
    while (provider == nullptr) {
        if ((flags & KIV_POLLSET_NODEFAULT) || method == pollcb_default_method) {
            return KIV_ENOTIMPL;
        }
        method = pollcb_default_method;
        provider = pollcb_provider(method);
    }
    auto *pollcb = static_cast<kiv_pollcb_t *>(kiv_palloc(pool, sizeof(kiv_pollcb_t)));
    if (pollcb == nullptr) {
        kiv::report_nomem(pool);
        return KIV_ENOMEM;
    }
    // Filled in before create, which is handed the record itself. Capacity is the plain size: no
    // place is added for a wake-up descriptor as in pollsets.
    pollcb->pool = pool;
    pollcb->count = 0;
    pollcb->capacity = size;
    pollcb->impl = nullptr;
    pollcb->provider = provider;
    kiv_status_t rv = provider->create(pollcb, size, pool, flags);
    // Only KIV_ENOTIMPL counts as declining and leads to the fallback; another error goes straight
    // to the caller.
    if (rv == KIV_ENOTIMPL) {
        if (method == pollcb_default_method || (flags & KIV_POLLSET_NODEFAULT)) {
            return rv;
        }
        provider = pollcb_provider(pollcb_default_method);
        if (provider == nullptr) {
            return KIV_ENOTIMPL;
        }
        // The second provider gets the same record, with impl as the first one left it and
        // provider still naming the first until this succeeds.
        rv = provider->create(pollcb, size, pool, flags);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        pollcb->provider = provider;
    } else if (rv != KIV_SUCCESS) {
        return rv;
    }
    *ret_pollcb = pollcb;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_pollcb_create(kiv_pollcb_t **pollcb, kiv_uint32_t size, kiv_pool_t *pool, kiv_uint32_t flags) {
    // The default resolves to the fallback method itself, so a refusal by its provider is final.
    return kiv_pollcb_create_ex(pollcb, size, pool, flags, KIV_POLLSET_DEFAULT);
}

KIV_DECLARE(kiv_status_t) kiv_pollcb_add(kiv_pollcb_t *pollcb, kiv_pollfd_t *descriptor) {
    // A failed creation leaves the caller's pointer null, so using it anyway ends here, before the
    // provider table is read through it.
    if (pollcb == nullptr) {
        return KIV_EINVAL;
    }
    return pollcb->provider->add(pollcb, descriptor);
}

KIV_DECLARE(kiv_status_t) kiv_pollcb_remove(kiv_pollcb_t *pollcb, kiv_pollfd_t *descriptor) {
    if (pollcb == nullptr) {
        return KIV_EINVAL;
    }
    return pollcb->provider->remove(pollcb, descriptor);
}

KIV_DECLARE(kiv_status_t)
kiv_pollcb_poll(kiv_pollcb_t *pollcb, kiv_interval_time_t timeout, kiv_pollcb_cb_t func, void *baton) {
    if (pollcb == nullptr) {
        return KIV_EINVAL;
    }
    return pollcb->provider->poll(pollcb, timeout, func, baton);
}

}  // extern "C"
