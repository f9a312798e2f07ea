/* Memory maps: write a small file, then map it read-only and count its
 * lines straight from memory. */
#include <stdio.h>

#include "kiv.h"

int main(void) {
    kiv_pool_t *pool;
    kiv_file_t *file;
    kiv_finfo_t info;
    kiv_mmap_t *map;
    char text[128];
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    kiv_status_t rv =
        kiv_file_open(&file, "guide-example.txt",
                      KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_TRUNCATE | KIV_FOPEN_BUFFERED,
                      KIV_FPROT_OS_DEFAULT, pool);
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "create: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    for (int i = 1; i <= 100; ++i) {
        kiv_file_printf(file, "line %d of the example\n", i);
    }
    kiv_file_close(file); /* until then the last bytes are only in the buffer */

    /* A map needs an unbuffered file object and a range inside the file. */
    rv = kiv_file_open(&file, "guide-example.txt", KIV_FOPEN_READ, KIV_FPROT_OS_DEFAULT, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_file_info_get(&info, KIV_FINFO_SIZE, file);
    }
    if (rv == KIV_SUCCESS) {
        rv = kiv_mmap_create(&map, file, 0, (kiv_size_t)info.size, KIV_MMAP_READ, pool);
    }
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "map: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    const char *data = map->data;
    unsigned lines = 0, first = 0;
    for (kiv_size_t i = 0; i < map->size; ++i) {
        if (data[i] == '\n' && lines++ == 0) {
            first = (unsigned)i;
        }
    }
    printf("%u bytes, %u lines, the first: %.*s\n", (unsigned)map->size, lines, (int)first, data);
    kiv_mmap_delete(map); /* the view goes with its last record (or with the pool) */
    kiv_file_close(file);
    kiv_file_remove("guide-example.txt", pool);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
