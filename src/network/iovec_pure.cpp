// Collapsing a gather list into one buffer for TransmitFile's header and
// trailer. Pure logic: also built into the tests and the native build.
#include <cstring>

#include "network/iovec.h"

namespace kiv {

bool iovec_fits(const kiv_iovec_t *vec, kiv_int32_t count, kiv_size_t bufsize) noexcept {
    if (count == 1) {
        return true;
    }
    kiv_size_t total = 0;
    for (kiv_int32_t i = 0; i < count; ++i) {
        if (vec[i].len > bufsize - total) {
            return false;
        }
        total += vec[i].len;
    }
    return true;
}

kiv_uint64_t iovec_bytes(const kiv_iovec_t *vec, kiv_int32_t count) noexcept {
    kiv_uint64_t total = 0;
    for (kiv_int32_t i = 0; i < count; ++i) {
        total += vec[i].len;
    }
    return total;
}

kiv_status_t collapse_iovec(char **out, kiv_size_t *len, const kiv_iovec_t *vec, kiv_int32_t count, char *buf,
                            kiv_size_t bufsize) noexcept {
    if (count == 1) {
        *out = static_cast<char *>(vec[0].base);
        *len = vec[0].len;
        return KIV_SUCCESS;
    }
    if (!iovec_fits(vec, count, bufsize)) {
        *len = 0;
        return KIV_INCOMPLETE;
    }
    char *p = buf;
    for (kiv_int32_t i = 0; i < count; ++i) {
        std::memcpy(p, vec[i].base, vec[i].len);
        p += vec[i].len;
    }
    *out = buf;
    *len = static_cast<kiv_size_t>(p - buf);
    return KIV_SUCCESS;
}

}  // namespace kiv
