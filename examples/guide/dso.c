/* Dynamic loading: a system library and a function that older systems
 * lack, looked up at run time; a missing symbol and a missing library. */
#include <stdio.h>
#include <string.h>

#include "kiv.h"

/* A system function: the stdcall convention of the Windows interface. */
typedef unsigned long long(__stdcall *tick_count64_fn)(void);

int main(void) {
    kiv_pool_t *pool;
    kiv_dso_handle_t *lib, *missing;
    kiv_dso_handle_sym_t sym;
    char text[128];
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    kiv_status_t rv = kiv_dso_load(&lib, "kernel32.dll", pool); /* a relative name: the usual search */
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "load: %s\n", kiv_dso_error(lib, text, sizeof text));
        return 1;
    }
    if (kiv_dso_sym(&sym, lib, "GetTickCount64") == KIV_SUCCESS) {
        /* The symbol is a data pointer; C has no cast from it to a function
         * pointer, so copy its bytes (what every compiler here accepts). */
        tick_count64_fn ticks;
        memcpy(&ticks, &sym, sizeof ticks);
        printf("up for %lu s\n", (unsigned long)(ticks() / 1000));
    } else {
        puts("GetTickCount64 is missing: an older system");
    }
    rv = kiv_dso_sym(&sym, lib, "NoSuchFunction");
    printf("NoSuchFunction: %s\n", kiv_strerror(rv, text, sizeof text));

    /* A failed load still gives a handle, which says why. */
    rv = kiv_dso_load(&missing, "no-such-library.dll", pool);
    printf("no-such-library.dll: %s\n",
           rv == KIV_SUCCESS ? "loaded?" : kiv_dso_error(missing, text, sizeof text));
    kiv_dso_unload(lib); /* or leave it to the pool */
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
