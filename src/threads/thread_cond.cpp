// Condition variables from a semaphore and a critical section guarding three
// counters. A signal grants a wake-up (num_wake) and releases one semaphore
// token; the generation count lets a waiter tell a wake-up meant for it from
// one granted before it began to wait, which it must leave to its elders.
#include "internal/deadline.h"
#include "internal/error.h"
#include "internal/wait_time.h"
#include "internal/win.h"
#include "memory/cleanup.h"
#include "threads/thread_cond_internal.h"

namespace {

constexpr LONG kMaxTokens = 2147483647;

kiv_status_t thread_cond_cleanup(void *data) {
    auto *cond = static_cast<kiv_thread_cond_t *>(data);
    CloseHandle(cond->semaphore);
    DeleteCriticalSection(&cond->section);
    return KIV_SUCCESS;
}

// What one pass of a waiter decided, under the section.
enum class Pass { done, again, give_back_and_again, give_back_and_done };

// Invariant: num_wake never exceeds the number of waiters that arrived
// before the latest signal or broadcast (the ones whose generation differs).
// Every exit below keeps it, which is why a waiter whose own generation is
// current may leave without consuming a wake-up.
kiv_status_t thread_cond_timedwait(kiv_thread_cond_t *cond, kiv_thread_mutex_t *mutex, DWORD ms) {
    EnterCriticalSection(&cond->section);
    ++cond->num_waiting;
    const kiv_uint32_t mine = cond->generation;
    LeaveCriticalSection(&cond->section);

    kiv_thread_mutex_unlock(mutex);

    const kiv::Deadline deadline(ms);
    kiv_status_t result = KIV_SUCCESS;
    for (;;) {
        const DWORD rv = WaitForSingleObject(cond->semaphore, deadline.remaining_ms());
        const DWORD err = rv == WAIT_FAILED ? GetLastError() : 0;
        const bool took = rv == WAIT_OBJECT_0;
        Pass pass = Pass::again;

        EnterCriticalSection(&cond->section);
        if (cond->num_wake > 0 && cond->generation != mine) {
            // A wake-up granted after this thread began to wait. When the
            // wait itself ran out just before, the wake-up still counts; the
            // token it leaves in the semaphore is absorbed by a later pass
            // of some waiter that finds no wake-up to go with it.
            --cond->num_wake;
            --cond->num_waiting;
            result = KIV_SUCCESS;
            pass = Pass::done;
        } else {
            // A token taken while wake-ups are pending belongs to an older
            // waiter and goes back. A token taken with none pending is a
            // leftover and is simply absorbed. No token taken means the time
            // ran out or the wait failed; nothing is given back then.
            const bool give_back = took && cond->num_wake > 0;
            if (!took || deadline.expired()) {
                --cond->num_waiting;
                result = rv == WAIT_FAILED ? kiv::failure_from(err) : KIV_TIMEUP;
                pass = give_back ? Pass::give_back_and_done : Pass::done;
            } else {
                pass = give_back ? Pass::give_back_and_again : Pass::again;
            }
        }
        LeaveCriticalSection(&cond->section);

        if (pass == Pass::give_back_and_again || pass == Pass::give_back_and_done) {
            ReleaseSemaphore(cond->semaphore, 1, nullptr);
        }
        if (pass == Pass::done || pass == Pass::give_back_and_done) {
            break;
        }
    }

    const kiv_status_t relocked = kiv_thread_mutex_lock(mutex);
    return relocked != KIV_SUCCESS ? relocked : result;
}

kiv_status_t release_tokens(kiv_thread_cond_t *cond, LONG count) noexcept {
    if (count != 0 && !ReleaseSemaphore(cond->semaphore, count, nullptr)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_thread_cond_create(kiv_thread_cond_t **cond, kiv_pool_t *pool) {
    *cond = nullptr;
    auto *cv = static_cast<kiv_thread_cond_t *>(kiv_pcalloc(pool, sizeof(kiv_thread_cond_t)));
    if (cv == nullptr) {
        return KIV_ENOMEM;
    }
    cv->semaphore = CreateSemaphoreA(nullptr, 0, kMaxTokens, nullptr);
    if (cv->semaphore == nullptr) {
        return kiv::os_failure();
    }
    cv->pool = pool;
    InitializeCriticalSection(&cv->section);
    if (kiv::cleanup_register(pool, cv, thread_cond_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        thread_cond_cleanup(cv);  // no pool would ever release it
        return KIV_ENOMEM;
    }
    *cond = cv;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_thread_cond_wait(kiv_thread_cond_t *cond, kiv_thread_mutex_t *mutex) {
    return thread_cond_timedwait(cond, mutex, INFINITE);
}

KIV_DECLARE(kiv_status_t)
kiv_thread_cond_timedwait(kiv_thread_cond_t *cond, kiv_thread_mutex_t *mutex, kiv_interval_time_t timeout) {
    return thread_cond_timedwait(cond, mutex, kiv::wait_ms_from_us(timeout));
}

KIV_DECLARE(kiv_status_t) kiv_thread_cond_signal(kiv_thread_cond_t *cond) {
    LONG count = 0;
    EnterCriticalSection(&cond->section);
    if (cond->num_wake < cond->num_waiting) {
        ++cond->num_wake;
        ++cond->generation;
        count = 1;
    }
    LeaveCriticalSection(&cond->section);
    return release_tokens(cond, count);
}

KIV_DECLARE(kiv_status_t) kiv_thread_cond_broadcast(kiv_thread_cond_t *cond) {
    LONG count = 0;
    EnterCriticalSection(&cond->section);
    if (cond->num_waiting > cond->num_wake) {
        count = static_cast<LONG>(cond->num_waiting - cond->num_wake);
        cond->num_wake = cond->num_waiting;
        ++cond->generation;
    }
    LeaveCriticalSection(&cond->section);
    return release_tokens(cond, count);
}

KIV_DECLARE(kiv_status_t) kiv_thread_cond_destroy(kiv_thread_cond_t *cond) {
    return kiv_pool_cleanup_run(cond->pool, cond, thread_cond_cleanup);
}

KIV_DECLARE(kiv_pool_t *) kiv_thread_cond_pool_get(const kiv_thread_cond_t *cond) {
    return cond->pool;
}

}  // extern "C"
