// Shared pieces of the lock stress tests: bounded in count, stopping by
// themselves, with every thread released at the same moment.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace kiv_test {

constexpr int kThreads = 8;
constexpr int kRounds = 100000;

// Locks built on kernel objects (the event of an unnested mutex, the mutex of
// a read-write lock) cost a round trip to the wineserver for every lock and
// unlock, about 11 us: 8 x 100 000 steps take 20 to 40 s under Wine. They run
// a thirty-second of the steps unless KIV_STRESS=full asks for the whole count.
inline int kernel_object_rounds() {
    const char *full = std::getenv("KIV_STRESS");
    return full != nullptr && std::strcmp(full, "full") == 0 ? kRounds : kRounds / 32;
}

// Two counters a writer moves together, with a deliberate gap between the
// two stores: a reader or a second writer inside that gap sees a != b.
struct Pair {
    volatile long a = 0;
    volatile long b = 0;
    void step() {
        const long next = a + 1;
        a = next;
        b = b + 1;
    }
    bool consistent() const { return a == b; }
};

// Runs body(i) for i in 0..count-1, each on a thread of its own, all
// starting together.
template <typename Body>
void run_together(int count, Body body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            body(i);
        });
    }
    go = true;
    for (auto &t : threads) {
        t.join();
    }
}

}  // namespace kiv_test
