// The condition variable record; tests read it to check the counters.
#pragma once

#include <cstddef>

#include "internal/layout.h"
#include "internal/win.h"
#include "kiv_thread_cond.h"

struct kiv_thread_cond_t {
    kiv_pool_t *pool;
    HANDLE semaphore;
    CRITICAL_SECTION section;  // guards the three counters below
    kiv_uint32_t num_waiting;
    kiv_uint32_t num_wake;
    kiv_uint32_t generation;
};

KIV_LAYOUT32(sizeof(CRITICAL_SECTION) == 24);
KIV_LAYOUT32(offsetof(kiv_thread_cond_t, section) == 8);
KIV_LAYOUT32(offsetof(kiv_thread_cond_t, num_waiting) == 32);
KIV_LAYOUT32(sizeof(kiv_thread_cond_t) == 44);
