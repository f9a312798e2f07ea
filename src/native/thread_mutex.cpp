// Native stand-in for thread mutexes, so that pools and their allocator can
// be built and exercised natively under the sanitizers. Recursive mutexes on
// a recursive pthread mutex; unnested ones on a binary semaphore, which like
// the Windows event any thread may release.
#include <pthread.h>
#include <semaphore.h>

#include <cerrno>

#include "internal/failure.h"
#include "kiv_thread_mutex.h"
#include "memory/cleanup.h"

// Each mutex is allocated from a pool, and its type field decides which of the two primitives the
// lock, trylock and unlock calls work on. Creation registers a cleanup with that pool, and destroy
// asks the pool to run that same cleanup, so teardown has one path. A mutex must not be used after
// it.
struct kiv_thread_mutex_t {
    kiv_pool_t *pool;
    kiv_int32_t type;  // 0 recursive, 1 unnested, -1 destroyed
    pthread_mutex_t mutex;
    sem_t sem;
};

namespace {

kiv_status_t thread_mutex_cleanup(void *data) {
    auto *m = static_cast<kiv_thread_mutex_t *>(data);
    if (m->type == 0) {
        pthread_mutex_destroy(&m->mutex);
    } else if (m->type == 1) {
        sem_destroy(&m->sem);
    }
    // A repeated run then matches neither branch and leaves the primitives alone.
    m->type = -1;
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_thread_mutex_create(kiv_thread_mutex_t **mutex, unsigned int flags, kiv_pool_t *pool) {
    *mutex = nullptr;
    auto *m = static_cast<kiv_thread_mutex_t *>(kiv_pcalloc(pool, sizeof(kiv_thread_mutex_t)));
    if (m == nullptr) {
        return KIV_ENOMEM;
    }
    m->pool = pool;
    if (flags & KIV_THREAD_MUTEX_UNNESTED) {
        m->type = 1;
        if (sem_init(&m->sem, 0, 1) != 0) {
            return kiv::errno_failure(errno);
        }
    } else {
        m->type = 0;
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        const int rv = pthread_mutex_init(&m->mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        if (rv != 0) {
            return rv;
        }
    }
    if (kiv::cleanup_register(pool, m, thread_mutex_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        thread_mutex_cleanup(m);  // no pool would ever release it
        return KIV_ENOMEM;
    }
    *mutex = m;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_thread_mutex_lock(kiv_thread_mutex_t *m) {
    if (m->type == 0) {
        return pthread_mutex_lock(&m->mutex);
    }
    // A signal can interrupt the wait before the semaphore is taken, so EINTR means try again.
    while (sem_wait(&m->sem) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_thread_mutex_trylock(kiv_thread_mutex_t *m) {
    if (m->type == 0) {
        // Every failure is reported as busy, whatever its cause.
        return pthread_mutex_trylock(&m->mutex) == 0 ? KIV_SUCCESS : KIV_EBUSY;
    }
    return sem_trywait(&m->sem) == 0 ? KIV_SUCCESS : KIV_EBUSY;
}

KIV_DECLARE(kiv_status_t) kiv_thread_mutex_unlock(kiv_thread_mutex_t *m) {
    if (m->type == 0) {
        return pthread_mutex_unlock(&m->mutex);
    }
    // No owner is checked: posting while the count is 1 makes it 2, and two threads could then
    // hold the lock.
    return sem_post(&m->sem) == 0 ? KIV_SUCCESS : errno;
}

KIV_DECLARE(kiv_status_t) kiv_thread_mutex_destroy(kiv_thread_mutex_t *m) {
    return kiv_pool_cleanup_run(m->pool, m, thread_mutex_cleanup);
}

KIV_DECLARE(kiv_pool_t *) kiv_thread_mutex_pool_get(const kiv_thread_mutex_t *m) {
    return m->pool;
}

}  // extern "C"
