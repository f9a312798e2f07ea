// An absolute deadline for waits that may need several passes: each pass
// waits only for the time that is left, so the passes together never last
// much longer than the caller asked.
#pragma once

#include "internal/wait_time.h"
#include "internal/win.h"

namespace kiv {

class Deadline {
public:
    // ms == INFINITE means no deadline at all.
    explicit Deadline(DWORD ms) noexcept : infinite_(ms == INFINITE) {
        if (infinite_) {
            return;
        }
        QueryPerformanceFrequency(&freq_);
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        // Split the product so that it cannot overflow even for counters of
        // several GHz and the longest finite wait.
        const LONGLONG f = freq_.QuadPart;
        end_ = now.QuadPart + (ms / 1000) * f + (ms % 1000) * f / 1000;
    }

    // A deadline us microseconds from now: none for a negative count or one
    // too long for any wait (2^50 us, some 35 years).
    static Deadline from_us(kiv_int64_t us) noexcept {
        Deadline d(INFINITE);
        if (us < 0 || us >= (kiv_int64_t{1} << 50)) {
            return d;
        }
        d.infinite_ = false;
        QueryPerformanceFrequency(&d.freq_);
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const LONGLONG f = d.freq_.QuadPart;
        d.end_ = now.QuadPart + (us / 1000000) * f + (us % 1000000) * f / 1000000;
        return d;
    }

    // The milliseconds to wait in the next pass, rounded up so that a wait
    // never ends before the deadline; 0 once it has passed.
    DWORD remaining_ms() const noexcept {
        if (infinite_) {
            return INFINITE;
        }
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        if (now.QuadPart >= end_) {
            return 0;
        }
        const LONGLONG left = end_ - now.QuadPart;
        const LONGLONG f = freq_.QuadPart;
        const LONGLONG ms = (left / f) * 1000 + ((left % f) * 1000 + f - 1) / f;
        return ms > LONGLONG{kLongestFiniteWaitMs} ? kLongestFiniteWaitMs : static_cast<DWORD>(ms);
    }

    bool expired() const noexcept { return remaining_ms() == 0; }

private:
    bool infinite_;
    LARGE_INTEGER freq_{};
    LONGLONG end_ = 0;
};

}  // namespace kiv
