// The thread mutex record, shared with the condition variables that wait on
// a mutex.
#pragma once

#include "internal/win.h"
#include "kiv_thread_mutex.h"

enum kiv_thread_mutex_type : kiv_int32_t {
    thread_mutex_destroyed = -1,
    thread_mutex_critical_section = 0,
    thread_mutex_unnested_event = 1,
};

struct kiv_thread_mutex_t {
    kiv_pool_t *pool;
    kiv_int32_t type;
    HANDLE handle;             // the auto-reset event of an unnested mutex
    CRITICAL_SECTION section;  // the recursive kind
};
