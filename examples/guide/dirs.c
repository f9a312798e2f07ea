/* Directories and patterns: list the current directory's C sources. */
#include <stdio.h>

#include "kiv.h"

int main(void) {
    kiv_pool_t *pool;
    kiv_dir_t *dir;
    kiv_finfo_t info;
    char text[128];
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    kiv_status_t rv = kiv_dir_open(&dir, ".", pool);
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "%s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    while ((rv = kiv_dir_read(&info, KIV_FINFO_NAME | KIV_FINFO_TYPE | KIV_FINFO_SIZE, dir)) == KIV_SUCCESS ||
           rv == KIV_INCOMPLETE) {
        /* Patterns count bytes: "?" is one byte, not one character. */
        if (info.filetype == KIV_REG && kiv_fnmatch("*.[ch]", info.name, 0) == 0) {
            kiv_snprintf(text, sizeof text, "%-20s %lld", info.name, info.size); /* a kiv_off_t: ll */
            puts(text);
        }
    }
    if (!KIV_STATUS_IS_ENOENT(rv)) { /* the end of the listing is ENOENT */
        fprintf(stderr, "read: %s\n", kiv_strerror(rv, text, sizeof text));
    }
    kiv_dir_close(dir);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
