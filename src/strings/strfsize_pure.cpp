// Four-character size texts ("972 ", "1.5K", " 10M") for listings. They
// are formatted with kiv_snprintf, whose "%pB", "%pF" and "%pS" print them
// in turn: each file includes only the other's public header.
#include <cstring>

#include "kiv_format.h"
#include "kiv_strings.h"

namespace {

// The formatted text, or "****" should the formatter ever report an error.
void checked(int rc, char *buf) {
    if (rc < 0) {
        std::memcpy(buf, "****", 5);
    }
}

}  // namespace

extern "C" KIV_DECLARE(char *) kiv_strfsize(kiv_off_t size, char *buf) {
    static const char units[] = "KMGTPE";
    if (size < 0) {
        std::memcpy(buf, "  - ", 5);
        return buf;
    }
    if (size < 973) {
        checked(kiv_snprintf(buf, 5, "%3d ", static_cast<int>(size)), buf);
        return buf;
    }
    // Six divisions by 1024 bring even the largest 64-bit value below 973,
    // so the unit never runs past "E".
    const char *unit = units;
    for (;;) {
        int remain = static_cast<int>(size & 1023);
        size >>= 10;
        if (size >= 973) {
            ++unit;
            continue;
        }
        if (size < 9 || (size == 9 && remain < 973)) {
            // remain / 1024 to the nearest tenth.
            int tenths = (remain * 5 + 256) / 512;
            if (tenths >= 10) {
                ++size;
                tenths = 0;
            }
            checked(kiv_snprintf(buf, 5, "%d.%d%c", static_cast<int>(size), tenths, *unit), buf);
            return buf;
        }
        if (remain >= 512) {
            ++size;
        }
        checked(kiv_snprintf(buf, 5, "%3d%c", static_cast<int>(size), *unit), buf);
        return buf;
    }
}
