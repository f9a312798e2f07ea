/* Shared memory: a named segment made by the main thread and attached by
 * name from another thread, as another process would attach it. */
#include <stdio.h>
#include <string.h>

#include "kiv.h"

static void *visitor(kiv_thread_t *self, void *data) {
    kiv_shm_t *seg;
    /* The name is all another process needs; the sizes come from the segment. */
    kiv_status_t rv = kiv_shm_attach(&seg, data, kiv_thread_pool_get(self));
    if (rv == KIV_SUCCESS) {
        char *mem = kiv_shm_baseaddr_get(seg);
        printf("visitor sees %u bytes: %s\n", (unsigned)kiv_shm_size_get(seg), mem);
        strcpy(mem + 64, "hello back");
        rv = kiv_shm_detach(seg); /* an attached segment never deletes the file */
    }
    kiv_thread_exit(self, rv);
    return NULL;
}

int main(void) {
    kiv_pool_t *pool;
    kiv_shm_t *seg;
    kiv_thread_t *thread;
    kiv_status_t rv, result;
    char *path, text[128];
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    /* The path is the segment's name: an absolute one keeps it unique. */
    rv = kiv_filepath_merge(&path, NULL, "guide-example.shm", 0, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_shm_create(&seg, 128, path, pool); /* KIV_EEXIST when the name is taken */
    }
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "create: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    char *mem = kiv_shm_baseaddr_get(seg); /* 128 bytes after the segment's 8-byte header */
    strcpy(mem, "hello from the creator");
    if (kiv_thread_create(&thread, NULL, visitor, path, pool) != KIV_SUCCESS) {
        return 1;
    }
    kiv_thread_join(&result, thread);
    if (result != KIV_SUCCESS) {
        fprintf(stderr, "attach: %s\n", kiv_strerror(result, text, sizeof text));
        return 1;
    }
    printf("creator reads: %s\n", mem + 64);
    kiv_shm_destroy(seg); /* unmaps, and deletes the backing file */
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
