// The condition variable record; tests read it to check the counters.
#pragma once

#include <cstddef>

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

#if !defined(KIV_NATIVE_BUILD)
static_assert(sizeof(CRITICAL_SECTION) == 24);
static_assert(offsetof(kiv_thread_cond_t, section) == 8);
static_assert(offsetof(kiv_thread_cond_t, num_waiting) == 32);
static_assert(sizeof(kiv_thread_cond_t) == 44);
#endif
