// IPv4 and IPv6 address texts to binary. The destination is written only
// when the whole text is a valid address.
#include <cerrno>
#include <cstring>

#include "kiv_network.h"

namespace {

constexpr int kNoFamily = 10047;  // WSAEAFNOSUPPORT

// Four decimal octets separated by single dots. An octet with a leading
// zero is refused: the system's resolver, and most other readers, take
// "010" for octal 8, so a text this converter read as decimal 10 would name
// one address here and another when the same text is connected to.
int inet_pton4(const char *src, unsigned char *dst) noexcept {
    unsigned char tmp[4] = {};
    int octets = 0;
    bool saw_digit = false;
    for (const char *p = src; *p != '\0'; ++p) {
        const char ch = *p;
        if (ch >= '0' && ch <= '9') {
            const unsigned v = tmp[octets == 0 ? 0 : octets - 1] * 10u + static_cast<unsigned>(ch - '0');
            if (!saw_digit) {
                if (++octets > 4) {
                    return 0;
                }
                saw_digit = true;
                tmp[octets - 1] = static_cast<unsigned char>(ch - '0');
                continue;
            }
            if (v > 255 || tmp[octets - 1] == 0) {
                return 0;
            }
            tmp[octets - 1] = static_cast<unsigned char>(v);
        } else if (ch == '.' && saw_digit) {
            if (octets == 4) {
                return 0;
            }
            saw_digit = false;
        } else {
            return 0;
        }
    }
    if (octets < 4 || !saw_digit) {
        return 0;
    }
    std::memcpy(dst, tmp, 4);
    return 1;
}

inline int hex_value(char ch) noexcept {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// Groups of hexadecimal digits separated by ':', at most one "::" standing
// for one or more zero groups, and an optional dotted IPv4 tail. A text
// that ends in a single ':' and a "::" among eight explicit groups are not
// addresses.
int inet_pton6(const char *src, unsigned char *dst) noexcept {
    unsigned char tmp[16] = {};
    unsigned char *tp = tmp;
    unsigned char *const endp = tmp + 16;
    unsigned char *colonp = nullptr;
    if (*src == ':' && *++src != ':') {
        return 0;
    }
    const char *curtok = src;
    bool saw_xdigit = false;
    unsigned val = 0;
    for (const char *p = src; *p != '\0'; ++p) {
        const char ch = *p;
        const int digit = hex_value(ch);
        if (digit >= 0) {
            val = (val << 4) | static_cast<unsigned>(digit);
            if (val > 0xffff) {
                return 0;
            }
            saw_xdigit = true;
            continue;
        }
        if (ch == ':') {
            curtok = p + 1;
            if (!saw_xdigit) {
                if (colonp != nullptr) {
                    return 0;
                }
                colonp = tp;
                continue;
            }
            if (p[1] == '\0') {
                return 0;  // a group ended by a colon with nothing after it
            }
            if (endp - tp < 2) {
                return 0;
            }
            *tp++ = static_cast<unsigned char>(val >> 8);
            *tp++ = static_cast<unsigned char>(val);
            saw_xdigit = false;
            val = 0;
            continue;
        }
        if (ch == '.' && endp - tp >= 4 && inet_pton4(curtok, tp) > 0) {
            tp += 4;
            saw_xdigit = false;
            break;
        }
        return 0;
    }
    if (saw_xdigit) {
        if (endp - tp < 2) {
            return 0;
        }
        *tp++ = static_cast<unsigned char>(val >> 8);
        *tp++ = static_cast<unsigned char>(val);
    }
    if (colonp != nullptr) {
        // "::" must stand for at least one group.
        if (tp == endp) {
            return 0;
        }
        const auto n = static_cast<std::size_t>(tp - colonp);
        std::memmove(endp - n, colonp, n);
        std::memset(colonp, 0, static_cast<std::size_t>(endp - n - colonp));
        tp = endp;
    }
    if (tp != endp) {
        return 0;
    }
    std::memcpy(dst, tmp, 16);
    return 1;
}

}  // namespace

extern "C" {

KIV_DECLARE(int) kiv_inet_pton(int af, const char *src, void *dst) {
    switch (af) {
        case KIV_INET: return inet_pton4(src, static_cast<unsigned char *>(dst));
        case KIV_INET6: return inet_pton6(src, static_cast<unsigned char *>(dst));
        default: errno = kNoFamily; return -1;
    }
}

}  // extern "C"
