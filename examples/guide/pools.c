/* Pools: one per unit of work, with a cleanup that runs when it goes. */
#include <stdio.h>

#include "kiv.h"

static kiv_status_t report(void *data) {
    printf("released: %s\n", (const char *)data);
    return KIV_SUCCESS;
}

int main(void) {
    kiv_pool_t *request;
    char text[256];
    kiv_status_t rv = kiv_initialize();
    if (rv != KIV_SUCCESS) {
        return 1;
    }
    rv = kiv_pool_create(&request, NULL);
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "%s\n", kiv_strerror(rv, text, sizeof text));
        kiv_terminate();
        return 1;
    }
    char *name = kiv_pstrdup(request, "request 1");
    int *counts = kiv_pcalloc(request, 16 * sizeof(int)); /* zeroed */
    counts[3] = 7;
    kiv_pool_cleanup_register(request, name, report, kiv_pool_cleanup_null);

    kiv_pool_clear(request); /* runs the cleanup, keeps the pool for reuse */
    kiv_pool_destroy(request);
    kiv_terminate();
    return 0;
}
