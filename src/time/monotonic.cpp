// A clock for deadlines and intervals: microseconds from the performance
// counter, which runs at a fixed rate from the system's start and knows
// nothing of the wall clock, so setting the date or a change of daylight
// time never moves it.
#include "internal/win.h"

#include <atomic>

#include "kiv_time.h"

namespace {

LONGLONG counter_frequency() noexcept {
    // Fixed at boot (Windows 7 and later); asked once.
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return frequency;
}

// The latest value handed out: the counter of some older processors can
// differ a little between cores, and no caller may see time go back when
// its thread moves to another one.
std::atomic<kiv_int64_t> latest{0};
static_assert(std::atomic<kiv_int64_t>::is_always_lock_free, "the clock takes no lock");

}  // namespace

extern "C" KIV_DECLARE(kiv_interval_time_t) kiv_time_monotonic(void) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const LONGLONG f = counter_frequency();
    // Split so that the product cannot overflow for counters of several GHz
    // running for years.
    const kiv_int64_t us = (now.QuadPart / f) * 1000000 + (now.QuadPart % f) * 1000000 / f;
    kiv_int64_t seen = latest.load(std::memory_order_relaxed);
    while (us > seen && !latest.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
    return us > seen ? us : seen;
}
