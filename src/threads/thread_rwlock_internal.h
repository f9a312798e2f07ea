// The read-write lock record; tests read it to check the lock's state.
#pragma once

#include <cstddef>

#include "internal/win.h"
#include "kiv_thread_rwlock.h"

struct kiv_thread_rwlock_t {
    kiv_pool_t *pool;
    HANDLE write_mutex;
    HANDLE read_event;
    kiv_int32_t readers;  // changed only by interlocked increment and decrement
};

#if !defined(KIV_NATIVE_BUILD)
static_assert(sizeof(kiv_thread_rwlock_t) == 16);
static_assert(offsetof(kiv_thread_rwlock_t, readers) == 12);
#endif
