// Binary IPv4 and IPv6 addresses to text. The IPv6 text compresses the
// longest run of two or more zero groups (the first of equally long runs)
// and keeps a dotted tail for the IPv4-compatible and IPv4-mapped forms.
#include <cerrno>
#include <cstring>

#include "kiv_network.h"

namespace {

// WSAEAFNOSUPPORT: the family is not one of the two.
constexpr int kNoFamily = 10047;

// Writes v (0..255) in decimal at p, returns the position after it.
inline char *put_octet(char *p, unsigned v) noexcept {
    if (v >= 100) {
        *p++ = static_cast<char>('0' + v / 100);
        v %= 100;
        *p++ = static_cast<char>('0' + v / 10);
        v %= 10;
    } else if (v >= 10) {
        *p++ = static_cast<char>('0' + v / 10);
        v %= 10;
    }
    *p++ = static_cast<char>('0' + v);
    return p;
}

// The dotted text of four bytes at p (at most 15 characters), unterminated.
char *put_dotted(char *p, const unsigned char *src) noexcept {
    for (int i = 0; i < 4; ++i) {
        if (i != 0) {
            *p++ = '.';
        }
        p = put_octet(p, src[i]);
    }
    return p;
}

const char *inet_ntop4(const unsigned char *src, char *dst, kiv_size_t size) noexcept {
    if (size < KIV_INET_ADDRSTRLEN) {
        errno = ENOSPC;
        return nullptr;
    }
    *put_dotted(dst, src) = '\0';
    return dst;
}

const char *inet_ntop6(const unsigned char *src, char *dst, kiv_size_t size) noexcept {
    unsigned words[8];
    for (int i = 0; i < 8; ++i) {
        words[i] = (static_cast<unsigned>(src[2 * i]) << 8) | src[2 * i + 1];
    }
    int best = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0) {
            ++j;
        }
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) {
        best = -1;
    }

    static constexpr char hex[] = "0123456789abcdef";
    char tmp[KIV_INET6_ADDRSTRLEN];
    char *p = tmp;
    for (int i = 0; i < 8; ++i) {
        if (best >= 0 && i >= best && i < best + best_len) {
            if (i == best) {
                *p++ = ':';
            }
            continue;
        }
        if (i != 0) {
            *p++ = ':';
        }
        if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
            p = put_dotted(p, src + 12);
            break;
        }
        const unsigned w = words[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (w >> shift) & 0xf;
            if (digit != 0 || started || shift == 0) {
                *p++ = hex[digit];
                started = true;
            }
        }
    }
    if (best >= 0 && best + best_len == 8) {
        *p++ = ':';
    }
    *p++ = '\0';
    const auto need = static_cast<kiv_size_t>(p - tmp);
    if (need > size) {
        errno = ENOSPC;
        return nullptr;
    }
    std::memcpy(dst, tmp, need);
    return dst;
}

}  // namespace

extern "C" {

KIV_DECLARE(const char *) kiv_inet_ntop(int af, const void *src, char *dst, kiv_size_t size) {
    switch (af) {
        case KIV_INET: return inet_ntop4(static_cast<const unsigned char *>(src), dst, size);
        case KIV_INET6: return inet_ntop6(static_cast<const unsigned char *>(src), dst, size);
        default: errno = kNoFamily; return nullptr;
    }
}

}  // extern "C"
