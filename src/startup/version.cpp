// The library's version.
#include "kiv_start.h"

extern "C" {

// Reports the version macros compiled into the library, as separate numbers or as one constant
// string.
KIV_DECLARE(void) kiv_version(kiv_version_t *pvsn) {
    pvsn->major = KIV_MAJOR_VERSION;
    pvsn->minor = KIV_MINOR_VERSION;
    pvsn->patch = KIV_PATCH_VERSION;
    pvsn->is_dev = 0;
}

KIV_DECLARE(const char *) kiv_version_string(void) {
    return KIV_VERSION_STRING;
}

}  // extern "C"
