// Four-character size texts ("972 ", "1.5K", " 10M") for listings. The
// digits are written here, not by the formatter: the formatter's "%pS"
// conversion is built on this function.
#include <cstring>

#include "kiv_strings.h"

namespace {

// v (0..999) right-aligned in three characters, as "%3d" writes it.
void put3(int v, char *buf) {
    buf[0] = v >= 100 ? static_cast<char>('0' + v / 100) : ' ';
    buf[1] = v >= 10 ? static_cast<char>('0' + v / 10 % 10) : ' ';
    buf[2] = static_cast<char>('0' + v % 10);
}

}  // namespace

extern "C" KIV_DECLARE(char *) kiv_strfsize(kiv_off_t size, char *buf) {
    static const char units[] = "KMGTPE";
    if (size < 0) {
        std::memcpy(buf, "  - ", 5);
        return buf;
    }
    if (size < 973) {
        put3(static_cast<int>(size), buf);
        buf[3] = ' ';
        buf[4] = '\0';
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
            // One digit before the point: below 9.95 units, rounded.
            buf[0] = static_cast<char>('0' + size);
            buf[1] = '.';
            buf[2] = static_cast<char>('0' + tenths);
            buf[3] = *unit;
            buf[4] = '\0';
            return buf;
        }
        if (remain >= 512) {
            ++size;
        }
        put3(static_cast<int>(size), buf);
        buf[3] = *unit;
        buf[4] = '\0';
        return buf;
    }
}
