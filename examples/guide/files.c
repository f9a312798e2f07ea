/* Files: a buffered log appended to, then read back line by line. */
#include <stdio.h>
#include <string.h>

#include "kiv.h"

int main(void) {
    kiv_pool_t *pool;
    kiv_file_t *log;
    char line[128];
    char text[128];
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    kiv_status_t rv = kiv_file_open(
        &log, "guide-example.log", KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_APPEND | KIV_FOPEN_BUFFERED,
        KIV_FPROT_OS_DEFAULT, pool);
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "open: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    kiv_file_printf(log, "started at %lld\n", kiv_time_now());
    kiv_file_puts("second line\n", log);
    kiv_file_close(log); /* writes the buffer out */

    kiv_file_t *in;
    rv = kiv_file_open(&in, "guide-example.log", KIV_FOPEN_READ | KIV_FOPEN_BUFFERED, KIV_FPROT_OS_DEFAULT,
                       pool);
    if (rv != KIV_SUCCESS) {
        return 1;
    }
    /* kiv_file_gets gives no length: a line that filled the buffer has no
     * newline at its end, and the next call continues it. */
    while (kiv_file_gets(line, sizeof line, in) == KIV_SUCCESS) {
        size_t n = strlen(line);
        int whole = n > 0 && line[n - 1] == '\n';
        printf("%s%s", line, whole ? "" : "\n");
    }
    kiv_pool_destroy(pool); /* closes the file */
    kiv_file_remove("guide-example.log", NULL);
    kiv_terminate();
    return 0;
}
