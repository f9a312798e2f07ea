// The monotonic clock: it never goes back, in one thread or across many,
// and it measures intervals as the system's own tick count does.
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kiv_test.h"

namespace {

TEST(Monotonic, NeverGoesBackInOneThread) {
    kiv_interval_time_t previous = kiv_time_monotonic();
    EXPECT_GT(previous, 0);
    int advanced = 0;
    for (int i = 0; i < 200000; ++i) {
        const kiv_interval_time_t now = kiv_time_monotonic();
        ASSERT_GE(now, previous) << "call " << i;
        advanced += now > previous;
        previous = now;
    }
    EXPECT_GT(advanced, 0);
}

// Each thread checks its own sequence, and every value it reads is at least
// the largest any thread had published before the read began.
TEST(Monotonic, NeverGoesBackAcrossThreads) {
    std::atomic<kiv_interval_time_t> published{0};
    std::atomic<int> backwards{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            kiv_interval_time_t mine = 0;
            for (int i = 0; i < 20000; ++i) {
                const kiv_interval_time_t before = published.load();
                const kiv_interval_time_t now = kiv_time_monotonic();
                if (now < mine || now < before) {
                    ++backwards;
                }
                mine = now;
                kiv_interval_time_t p = published.load();
                while (now > p && !published.compare_exchange_weak(p, now)) {
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(backwards.load(), 0);
}

// Against the system's millisecond tick count over a sleep. Each tick
// reading is bracketed by two clock readings, so the tick interval must lie
// between the inner and the outer clock interval, give or take the tick's
// own granularity (15.6 ms on most systems), however the thread was held
// up between the readings.
TEST(Monotonic, MeasuresWhatTheTickCountMeasures) {
    const kiv_interval_time_t before0 = kiv_time_monotonic();
    const ULONGLONG tick0 = GetTickCount64();
    const kiv_interval_time_t after0 = kiv_time_monotonic();
    kiv_sleep(120000);
    const kiv_interval_time_t before1 = kiv_time_monotonic();
    const ULONGLONG tick1 = GetTickCount64();
    const double after1_ms = static_cast<double>(kiv_time_monotonic()) / 1000.0;
    const double inner_ms = static_cast<double>(before1 - after0) / 1000.0;
    const double outer_ms = after1_ms - static_cast<double>(before0) / 1000.0;
    const double tick_ms = static_cast<double>(tick1 - tick0);
    EXPECT_GE(inner_ms, 119.0);
    EXPECT_GE(tick_ms, inner_ms - 32.0);
    EXPECT_LE(tick_ms, outer_ms + 32.0);
}

}  // namespace
