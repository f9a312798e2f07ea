// The read-write lock record; tests read it to check the lock's state.
#pragma once

#include <cstddef>

#include "internal/layout.h"
#include "internal/win.h"
#include "kiv_thread_rwlock.h"

struct kiv_thread_rwlock_t {
    kiv_pool_t *pool;
    HANDLE write_mutex;
    HANDLE read_event;
    kiv_int32_t readers;  // changed only by interlocked increment and decrement
};

KIV_LAYOUT32(sizeof(kiv_thread_rwlock_t) == 16);
KIV_LAYOUT32(offsetof(kiv_thread_rwlock_t, readers) == 12);
