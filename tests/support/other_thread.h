// Running one call on another thread and waiting for it: the way to ask
// whether a lock held here refuses (or admits) a different thread, since
// most locks are recursive for their owner.
#pragma once

#include <thread>

#include "kiv.h"

namespace kiv_test {

// Runs f() on a new thread, joins it and returns f's status. Whatever f
// takes stays with that thread's identity after it ends.
template <typename F>
kiv_status_t on_other_thread(F f) {
    kiv_status_t rv = KIV_EGENERAL;
    std::thread([&] { rv = f(); }).join();
    return rv;
}

}  // namespace kiv_test
