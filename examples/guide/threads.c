/* Threads and locks: four workers add to one counter under a mutex. */
#include <stdio.h>

#include "kiv.h"

/* One instance on main's stack is shared by the workers, which change total only while holding
   lock. */
struct shared {
    kiv_thread_mutex_t *lock;
    long total;
};

static void *work(kiv_thread_t *self, void *data) {
    struct shared *s = data;
    for (int i = 0; i < 1000; ++i) {
        kiv_thread_mutex_lock(s->lock);
        /* The increment is a read, an add and a write: unlocked, two workers could both read 5 and
           both store 6. */
        s->total += 1;
        kiv_thread_mutex_unlock(s->lock);
    }
    kiv_thread_exit(self, KIV_SUCCESS);
    return NULL;
}

int main(void) {
    kiv_pool_t *pool;
    kiv_thread_t *threads[4];
    struct shared s = {NULL, 0};
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    if (kiv_thread_mutex_create(&s.lock, KIV_THREAD_MUTEX_DEFAULT, pool) != KIV_SUCCESS) {
        return 1;
    }
    for (int i = 0; i < 4; ++i) {
        if (kiv_thread_create(&threads[i], NULL, work, &s, pool) != KIV_SUCCESS) {
            return 1;
        }
    }
    /* Joining all four first makes the unlocked read of total final, 4 * 1000 = 4000, and keeps
       the mutex alive until its last use. */
    for (int i = 0; i < 4; ++i) {
        kiv_status_t result;
        kiv_thread_join(&result, threads[i]);
    }
    printf("total %ld\n", s.total);
    kiv_pool_destroy(pool); /* destroys the mutex too */
    kiv_terminate();
    return 0;
}
