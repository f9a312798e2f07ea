// The text of a security identifier (see sid_text.h).
#include "user/sid_text.h"

#include "kiv_format.h"

namespace kiv {

// Writes the prefix and authority first, then appends each sub-authority where len says the text
// ends. Authority bytes 0, 0, 0, 0, 0, 5 with sub-authorities 32 and 544 give "S-1-5-32-544".
kiv_status_t sid_text(char *buf, kiv_size_t bufsize, const kiv_byte_t authority[6], const kiv_uint32_t *subs,
                      kiv_size_t count) noexcept {
    if (count > kSidMaxSubAuthorities || bufsize < kSidTextBytes) {
        return KIV_EINVAL;
    }
    const kiv_uint32_t top = (static_cast<kiv_uint32_t>(authority[0]) << 8) | authority[1];
    const kiv_uint32_t low = (static_cast<kiv_uint32_t>(authority[2]) << 24) |
                             (static_cast<kiv_uint32_t>(authority[3]) << 16) |
                             (static_cast<kiv_uint32_t>(authority[4]) << 8) | authority[5];
    int len;
    if (top != 0) {
        len = kiv_snprintf(buf, bufsize, "S-%d-0x%04x%08x", 1, top, low);
    } else {
        len = kiv_snprintf(buf, bufsize, "S-%d-%u", 1, low);
    }
    // The lengths need no check for truncation: the longest text is 18 characters up to the
    // hexadecimal authority plus 15 times 11, 183 in all, within the 200 bytes demanded above.
    for (kiv_size_t i = 0; i < count; ++i) {
        len += kiv_snprintf(buf + len, bufsize - static_cast<kiv_size_t>(len), "-%u", subs[i]);
    }
    return KIV_SUCCESS;
}

}  // namespace kiv
