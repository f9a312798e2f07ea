// Bounded string copy into a caller's buffer.
#include "kiv_strings.h"

extern "C" KIV_DECLARE(char *) kiv_cpystrn(char *dst, const char *src, kiv_size_t dst_size) {
    if (dst_size == 0) {
        return dst;
    }
    char *d = dst;
    char *const end = dst + (dst_size - 1);
    if (src != nullptr) {
        while (d < end && *src != '\0') {
            *d++ = *src++;
        }
    }
    *d = '\0';
    return d;
}
