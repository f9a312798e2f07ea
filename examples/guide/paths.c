/* Paths: a name from outside joined to a root it must stay under. */
#include <stdio.h>

#include "kiv.h"

int main(int argc, char **argv) {
    kiv_pool_t *pool;
    char *path;
    char text[128];
    const char *wanted = argc > 1 ? argv[1] : "docs/../index.html";
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    kiv_status_t rv = kiv_filepath_merge(&path, "C:/www", wanted, KIV_FILEPATH_NOTABOVEROOT, pool);
    if (rv == KIV_SUCCESS) {
        printf("serve %s\n", path);
    } else {
        printf("refused (%s)\n", kiv_strerror(rv, text, sizeof text)); /* KIV_EABOVEROOT for "../x" */
    }
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
