/* A program of a library user, built outside the source tree against the
 * install tree only: the headers, an import library and the DLL. It checks
 * that the library it runs against is the one whose headers it was built
 * with, that an exported data item is reached through the import, and that
 * a pool and the formatter work across the DLL boundary. */
#include <stdio.h>
#include <string.h>

#include <kiv.h>
#include <kiv_win32.h>

int main(void) {
    kiv_version_t v;
    kiv_pool_t *pool;
    const char *line;
    char text[128];
    kiv_status_t rv;

    kiv_version(&v);
    if (v.major != KIV_MAJOR_VERSION || v.minor != KIV_MINOR_VERSION || v.patch != KIV_PATCH_VERSION ||
        strcmp(kiv_version_string(), KIV_VERSION_STRING) != 0) {
        fprintf(stderr, "headers say %s, the DLL says %s\n", KIV_VERSION_STRING, kiv_version_string());
        return 1;
    }

    rv = kiv_initialize();
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "kiv_initialize: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    /* Set by the first kiv_initialize; read here through the DLL's import. */
    if (kiv_os_level < KIV_WIN_NT) {
        fprintf(stderr, "kiv_os_level is %u\n", (unsigned)kiv_os_level);
        return 1;
    }
    rv = kiv_pool_create(&pool, NULL);
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "kiv_pool_create: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    line = kiv_psprintf(pool, "kiv %s consumer: %d", kiv_version_string(), 42);
    printf("%s\n", line);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
