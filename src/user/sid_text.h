// The text of a security identifier as the profile list names its keys.
// Pure logic: the caller takes the parts out of the SID.
#pragma once

#include "kiv_errno.h"
#include "kiv_general.h"

namespace kiv {

// A SID has at most this many sub-authorities, so its text fits in
// kSidTextBytes.
inline constexpr kiv_size_t kSidMaxSubAuthorities = 15;
inline constexpr kiv_size_t kSidTextBytes = 200;

// "S-1-" and the 48-bit identifier authority (its six bytes most
// significant first): in decimal when its top 16 bits are 0, else as
// "0x" with 4 and 8 hexadecimal digits; then "-" and each sub-authority in
// decimal. The revision printed is always 1. KIV_EINVAL for more than
// kSidMaxSubAuthorities sub-authorities or a buffer shorter than
// kSidTextBytes.
kiv_status_t sid_text(char *buf, kiv_size_t bufsize, const kiv_byte_t authority[6], const kiv_uint32_t *subs,
                      kiv_size_t count) noexcept;

}  // namespace kiv
