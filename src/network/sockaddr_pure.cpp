// The address record: its derived fields, its text, comparisons and the
// splitting of host:port texts. Pure logic: the resolver calls are in
// resolve.cpp.
#include <cstring>

#include "internal/platform.h"
#include "kiv_strings.h"
#include "network/addr_internal.h"
#include "strings/format_hooks.h"

namespace {

// The value of a run of decimal digits, or 65536 for anything larger than
// a port (long runs must not overflow on the way).
unsigned port_value(const char *digits, std::size_t n) noexcept {
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = v * 10 + static_cast<unsigned>(digits[i] - '0');
        if (v > 65535) {
            return 65536;
        }
    }
    return v;
}

const unsigned char *raw(const kiv_sockaddr_t *sa) noexcept {
    return static_cast<const unsigned char *>(sa->ip);
}

}  // namespace

namespace kiv {

const char *format_sockaddr(const kiv_sockaddr_t *sa, char *buf, char *end, std::size_t *len) noexcept {
    static constexpr char kNull[] = "(null)";
    if (sa == nullptr) {
        *len = sizeof kNull - 1;
        return kNull;
    }
    // The port and ':' go at the end of the buffer, the address in front.
    char *p = end;
    unsigned port = sa->port;
    do {
        *--p = static_cast<char>('0' + port % 10);
        port /= 10;
    } while (port != 0);
    *--p = ':';
    const std::size_t tail = static_cast<std::size_t>(end - p);
    char text[KIV_INET6_ADDRSTRLEN];
    // The record's own text size, bounded by what any address needs: a
    // record filled by hand must not make the buffer look larger than it is.
    kiv_size_t size = sa->ip_text_size > 0 ? static_cast<kiv_size_t>(sa->ip_text_size) : 0;
    if (size > sizeof text) {
        size = sizeof text;
    }
    const bool ok = size != 0 && sa->ip != nullptr &&
                    kiv_sockaddr_ip_getbuf(text, size, const_cast<kiv_sockaddr_t *>(sa)) == KIV_SUCCESS;
    const char *addr = ok ? text : "?";
    const bool brackets = ok && sa->family == KIV_INET6 && !sockaddr_is_v4mapped(sa);
    const std::size_t alen = std::strlen(addr);
    char *start = p - alen - (brackets ? 2 : 0);
    if (start < buf) {
        *len = tail;
        return p;
    }
    char *q = start;
    if (brackets) {
        *q++ = '[';
    }
    std::memcpy(q, addr, alen);
    q += alen;
    if (brackets) {
        *q++ = ']';
    }
    *len = static_cast<std::size_t>(end - start);
    return start;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(void) kiv_sockaddr_vars_set(kiv_sockaddr_t *sa, kiv_int32_t family, kiv_port_t port) {
    sa->family = family;
    sa->addr.in4.family = static_cast<kiv_uint16_t>(family);
    if (port != 0) {
        sa->addr.in4.port = kiv::byteswap16(port);
        sa->port = port;
    }
    if (family == KIV_INET) {
        sa->addr_len = 16;
        sa->ip_text_size = KIV_INET_ADDRSTRLEN;
        sa->ip = sa->addr.in4.addr;
        sa->ip_len = 4;
    } else if (family == KIV_INET6) {
        sa->addr_len = 28;
        sa->ip_text_size = KIV_INET6_ADDRSTRLEN;
        sa->ip = sa->addr.in6.addr;
        sa->ip_len = 16;
    }
}

KIV_DECLARE(kiv_status_t) kiv_sockaddr_ip_getbuf(char *buf, kiv_size_t size, kiv_sockaddr_t *sa) {
    if (size == 0) {
        return KIV_ENOSPC;
    }
    // Terminated on every way out, and the room judged by the text that is
    // written: an IPv4-mapped address is written as its dotted IPv4 text,
    // which needs no room for the long form.
    buf[0] = '\0';
    if (sa->ip == nullptr) {
        return KIV_ENOSPC;
    }
    char text[KIV_INET6_ADDRSTRLEN];
    const bool mapped = kiv::sockaddr_is_v4mapped(sa);
    const void *ip = mapped ? static_cast<const unsigned char *>(sa->ip) + 12 : sa->ip;
    if (kiv_inet_ntop(mapped ? KIV_INET : sa->family, ip, text, sizeof text) == nullptr) {
        return KIV_ENOSPC;
    }
    const std::size_t len = std::strlen(text);
    if (len >= size) {
        return KIV_ENOSPC;
    }
    std::memcpy(buf, text, len + 1);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_sockaddr_ip_get(char **addr, kiv_sockaddr_t *sa) {
    const kiv_size_t size = sa->ip_text_size > 0 ? static_cast<kiv_size_t>(sa->ip_text_size) : 1;
    *addr = static_cast<char *>(kiv_palloc(sa->pool, size));
    if (*addr == nullptr) {
        return KIV_ENOMEM;
    }
    return kiv_sockaddr_ip_getbuf(*addr, size, sa);
}

KIV_DECLARE(int) kiv_sockaddr_equal(const kiv_sockaddr_t *addr1, const kiv_sockaddr_t *addr2) {
    if (addr1->ip == nullptr || addr2->ip == nullptr) {
        return addr1->ip == addr2->ip && addr1->ip_len == addr2->ip_len;
    }
    if (addr1->ip_len == addr2->ip_len && addr1->ip_len >= 0 && addr1->ip_len <= 16 &&
        std::memcmp(addr1->ip, addr2->ip, static_cast<std::size_t>(addr1->ip_len)) == 0) {
        return 1;
    }
    const auto mapped_equal = [](const kiv_sockaddr_t *v4, const kiv_sockaddr_t *v6) {
        return v4->addr.in4.family == KIV_INET && v6->addr.in6.family == KIV_INET6 && v4->ip_len == 4 &&
               kiv::is_v4mapped(v6->addr.in6.addr) && std::memcmp(v4->ip, v6->addr.in6.addr + 12, 4) == 0;
    };
    return (mapped_equal(addr1, addr2) || mapped_equal(addr2, addr1)) ? 1 : 0;
}

KIV_DECLARE(int) kiv_sockaddr_is_wildcard(const kiv_sockaddr_t *addr) {
    if (addr->ip == nullptr || addr->ip_len > 16 || addr->ip_len < 0) {
        return 0;
    }
    const unsigned char *ip = raw(addr);
    bool zero = true;
    for (int i = 0; i < addr->ip_len; ++i) {
        zero = zero && ip[i] == 0;
    }
    if (zero) {
        return 1;
    }
    if (kiv::sockaddr_is_v4mapped(addr) && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0) {
        return 1;
    }
    return 0;
}

KIV_DECLARE(kiv_status_t)
kiv_parse_addr_port(char **addr, char **scope_id, kiv_port_t *port, const char *str, kiv_pool_t *pool) {
    *addr = nullptr;
    *scope_id = nullptr;
    *port = 0;
    const std::size_t n = std::strlen(str);
    std::size_t digits = n;
    while (digits > 0 && str[digits - 1] >= '0' && str[digits - 1] <= '9') {
        --digits;
    }
    if (digits == 0) {
        // Digits only (or nothing): a bare port.
        const unsigned v = port_value(str, n);
        if (v < 1 || v > 65535) {
            return KIV_EINVAL;
        }
        *port = static_cast<kiv_port_t>(v);
        return KIV_SUCCESS;
    }
    std::size_t host_len = n;
    if (str[digits - 1] == ':' && digits < n) {
        if (digits == 1) {
            return KIV_EINVAL;
        }
        const unsigned v = port_value(str + digits, n - digits);
        if (v < 1 || v > 65535) {
            return KIV_EINVAL;
        }
        *port = static_cast<kiv_port_t>(v);
        host_len = digits - 1;
    }
    if (str[0] != '[') {
        *addr = kiv_pstrmemdup(pool, str, host_len);
        return KIV_SUCCESS;
    }
    const char *end_bracket = static_cast<const char *>(std::memchr(str, ']', host_len));
    if (end_bracket == nullptr || end_bracket != str + host_len - 1) {
        *port = 0;
        return KIV_EINVAL;
    }
    const char *addr_end = end_bracket;
    const char *percent = static_cast<const char *>(std::memchr(str, '%', host_len));
    if (percent != nullptr) {
        if (percent + 1 == end_bracket) {
            *port = 0;
            return KIV_EINVAL;
        }
        *scope_id = kiv_pstrmemdup(pool, percent + 1, static_cast<kiv_size_t>(end_bracket - percent - 1));
        addr_end = percent;
    }
    *addr = kiv_pstrmemdup(pool, str + 1, static_cast<kiv_size_t>(addr_end - str - 1));
    unsigned char ip[16];
    if (*addr == nullptr || kiv_inet_pton(KIV_INET6, *addr, ip) != 1) {
        *addr = nullptr;
        *scope_id = nullptr;
        *port = 0;
        return KIV_EINVAL;
    }
    return KIV_SUCCESS;
}

}  // extern "C"
