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
    kiv_status_t status = KIV_ENOENT;
    /* The C99 sizes: a kiv_int64_t is a long long ("ll"), a kiv_size_t a
     * size_t ("z"); the compiler checks them against the format. */
    char *line = kiv_psprintf(pool, "%lld bytes, page %zu", big, size);
    char *joined = kiv_pstrcat(pool, "[", line, "]", NULL);
    int n = kiv_snprintf(buf, sizeof buf, "%-8s|%5.2f|%#x", "left", 3.14159, 255);
    printf("%s\n%s (%d)\n", joined, buf, n);
    /* "%pm" takes a pointer to a status, cast to void * for the check; system
     * texts end in spaces where the system had CR/LF. */
    kiv_snprintf(buf, sizeof buf, "open: %pm", (void *)&status);
    puts(buf);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
