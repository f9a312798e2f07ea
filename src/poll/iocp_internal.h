// What the completion-port provider shares with the pollset and
// poll-callback records: the provider tables, and the counters at the start
// of its private data that tell how many requests the system still holds
// for a set (the tests read them to see that removal and destruction take
// back everything they should).
#pragma once

#include "poll/poll_internal.h"

namespace kiv {

struct IocpCounters {
    // Requests issued and not yet taken back from the port: readiness
    // requests on the watched handles and poll requests to the driver.
    volatile LONG outstanding;
    // Handles tied to the port whose tie the set still remembers.
    volatile LONG bindings;
};

extern const kiv_pollset_provider_t kiv_pollset_provider_iocp;
extern const kiv_pollcb_provider_t kiv_pollcb_provider_iocp;

// The counters of a completion-port pollset or poll-callback set.
inline const IocpCounters *iocp_counters(const void *impl) noexcept {
    return static_cast<const IocpCounters *>(impl);
}

}  // namespace kiv
