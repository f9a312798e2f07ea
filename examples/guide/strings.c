/* Strings and formatting: pool strings, the formatter's size prefixes,
 * and status texts. */
#include <stdio.h>

#include "kiv.h"

int main(void) {
    kiv_pool_t *pool;
    char buf[64];
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    kiv_int64_t big = 1234567890123LL;
    kiv_size_t size = 4096;
    /* 64-bit values take "I64" (not "ll"); a kiv_size_t is 32 bits: "u". */
    char *line = kiv_psprintf(pool, "%I64d bytes, page %u", big, (unsigned)size);
    char *joined = kiv_pstrcat(pool, "[", line, "]", NULL);
    int n = kiv_snprintf(buf, sizeof buf, "%-8s|%5.2f|%#x", "left", 3.14159, 255);
    printf("%s\n%s (%d)\n", joined, buf, n);
    /* Status texts; system texts end in spaces where the system had CR/LF. */
    printf("%s\n", kiv_strerror(KIV_ENOENT, buf, sizeof buf));
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
