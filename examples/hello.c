/* A small kiv program: start the library, allocate from a pool, format
 * some text and a date, report a status code's meaning, then shut down. */
#include <stdio.h>

#include "kiv.h"

static kiv_status_t say_goodbye(void *data) {
    printf("cleanup: %s\n", (const char *)data);
    return KIV_SUCCESS;
}

int main(void) {
    kiv_pool_t *pool;
    char text[128];
    kiv_status_t rv;

    rv = kiv_initialize();
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "kiv_initialize: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    rv = kiv_pool_create(&pool, NULL);
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "kiv_pool_create: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }

    kiv_pool_cleanup_register(pool, kiv_pstrdup(pool, "pool destroyed"), say_goodbye, kiv_pool_cleanup_null);
    kiv_snprintf(text, sizeof text, "%s has %d bytes in %5.2f pages", "a node", 8192, 8192 / 4096.0);
    printf("%s\n", text);
    {
        char date[KIV_RFC822_DATE_LEN];
        kiv_rfc822_date(date, kiv_time_now());
        printf("%s\n", kiv_psprintf(pool, "Date: %s (%s)", date, kiv_version_string()));
    }
    printf("KIV_EOF means: %s\n", kiv_strerror(KIV_EOF, text, sizeof text));

    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
