/* Reports which of the heavy system libraries a process has mapped: at its
 * start, after kiv_initialize, and after the calls that need SHELL32
 * (kiv_app_initialize) and RPCRT4 (kiv_os_uuid_get). Built without the
 * stack protector, whose support library would map crypt32 and user32 into
 * this program itself. One line per step on standard output. */
#include <windows.h>

#include <stdio.h>

#include "kiv.h"

static int loaded(const char *name) {
    return GetModuleHandleA(name) != NULL;
}

static void report(const char *step) {
    printf("%s user32 %d crypt32 %d shell32 %d rpcrt4 %d\n", step, loaded("user32.dll"),
           loaded("crypt32.dll"), loaded("shell32.dll"), loaded("rpcrt4.dll"));
}

int main(void) {
    int argc = 0;
    const char *const *argv = NULL;
    unsigned char uuid[16];
    report("before");
    if (kiv_initialize() != KIV_SUCCESS) {
        return 1;
    }
    report("started");
    if (kiv_app_initialize(&argc, &argv, NULL) != KIV_SUCCESS) {
        return 2;
    }
    report("app");
    if (kiv_os_uuid_get(uuid) != KIV_SUCCESS) {
        return 3;
    }
    report("uuid");
    kiv_terminate();
    kiv_terminate();
    return 0;
}
