// Socket options, the three timeout regimes and the read-only tests (the
// out-of-band mark, the end of input). KIV_SO_NONBLOCK in the option word
// always says what mode the socket is really in, whichever call changed it,
// so that the shortcut for a state already set never skips a needed call.
#include <climits>

#include "internal/error.h"
#include "network/socket_internal.h"

namespace kiv {

kiv_status_t soblock(SOCKET s) noexcept {
    u_long zero = 0;
    if (ioctlsocket(s, FIONBIO, &zero) == SOCKET_ERROR) {
        return net_failure();
    }
    return KIV_SUCCESS;
}

kiv_status_t sononblock(SOCKET s) noexcept {
    u_long one = 1;
    if (ioctlsocket(s, FIONBIO, &one) == SOCKET_ERROR) {
        return net_failure();
    }
    return KIV_SUCCESS;
}

DWORD timeout_to_ms(kiv_interval_time_t t) noexcept {
    // Below a millisecond would become 0, which Winsock takes as no limit.
    const kiv_interval_time_t ms = t / 1000;
    if (ms < 1) {
        return 1;
    }
    return ms > INT_MAX ? static_cast<DWORD>(INT_MAX) : static_cast<DWORD>(ms);
}

}  // namespace kiv

namespace {

kiv_status_t set_int(SOCKET s, int level, int name, int value) noexcept {
    if (setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value) == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    return KIV_SUCCESS;
}

// Both time-outs, or neither: when the second is refused the first is put
// back to what the record says.
kiv_status_t set_timeouts(kiv_socket_t *sock, DWORD ms) noexcept {
    const SOCKET s = sock->os_sock;
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms) ==
        SOCKET_ERROR) {
        return kiv::net_failure();
    }
    if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms), sizeof ms) ==
        SOCKET_ERROR) {
        const kiv_status_t rv = kiv::net_failure();
        const DWORD old = sock->timeout > 0 ? static_cast<DWORD>(sock->timeout_ms) : 0;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&old), sizeof old);
        return rv;
    }
    return KIV_SUCCESS;
}

inline bool bit_set(const kiv_socket_t *sock, kiv_int32_t opt) noexcept {
    return (sock->options & opt) != 0;
}

// The raw on value counts: 2 is never "already set", as 1 would be.
inline bool already(const kiv_socket_t *sock, kiv_int32_t opt, kiv_int32_t on) noexcept {
    return (bit_set(sock, opt) ? 1 : 0) == on;
}

inline void record(kiv_socket_t *sock, kiv_int32_t opt, kiv_int32_t on) noexcept {
    if (on != 0) {
        sock->options |= opt;
    } else {
        sock->options &= ~opt;
    }
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_socket_opt_set(kiv_socket_t *sock, kiv_int32_t opt, kiv_int32_t on) {
    const int one = on != 0 ? 1 : 0;
    const SOCKET s = sock->os_sock;
    kiv_status_t rv;
    switch (opt) {
        case KIV_SO_KEEPALIVE:
        case KIV_SO_DEBUG:
        case KIV_SO_REUSEADDR:
        case KIV_SO_BROADCAST: {
            if (already(sock, opt, on)) {
                return KIV_SUCCESS;
            }
            const int name = opt == KIV_SO_KEEPALIVE   ? SO_KEEPALIVE
                             : opt == KIV_SO_DEBUG     ? SO_DEBUG
                             : opt == KIV_SO_REUSEADDR ? SO_REUSEADDR
                                                       : SO_BROADCAST;
            rv = set_int(s, SOL_SOCKET, name, one);
            break;
        }
        case KIV_SO_LINGER: {
            if (already(sock, opt, on)) {
                return KIV_SUCCESS;
            }
            // The on/off field is 16 bits wide: pass 0 or 1, so that an on
            // value such as 0x10000 does not arrive as 0 and turn linger off.
            linger li{};
            li.l_onoff = static_cast<u_short>(one);
            li.l_linger = KIV_MAX_SECS_TO_LINGER;
            if (setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&li), sizeof li) ==
                SOCKET_ERROR) {
                return kiv::net_failure();
            }
            rv = KIV_SUCCESS;
            break;
        }
        case KIV_SO_NONBLOCK:
            if (already(sock, opt, on)) {
                return KIV_SUCCESS;
            }
            rv = on != 0 ? kiv::sononblock(s) : kiv::soblock(s);
            break;
        case KIV_SO_SNDBUF: return set_int(s, SOL_SOCKET, SO_SNDBUF, on);
        case KIV_SO_RCVBUF: return set_int(s, SOL_SOCKET, SO_RCVBUF, on);
        case KIV_TCP_NODELAY:
            if (already(sock, opt, on)) {
                return KIV_SUCCESS;
            }
            rv = set_int(s, IPPROTO_TCP, TCP_NODELAY, on);
            break;
        case KIV_IPV6_V6ONLY:
            if (kiv_os_level < KIV_WIN_VISTA && sock->local_addr->family == KIV_INET6) {
                // Such systems only ever have IPv6-only sockets.
                return on != 0 ? KIV_SUCCESS : KIV_ENOTIMPL;
            }
            rv = set_int(s, IPPROTO_IPV6, IPV6_V6ONLY, on);
            break;
        case KIV_TCP_DEFER_ACCEPT: return KIV_ENOTIMPL;
        default: return KIV_EINVAL;
    }
    if (rv == KIV_SUCCESS) {
        record(sock, opt, on);
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_socket_opt_get(kiv_socket_t *sock, kiv_int32_t opt, kiv_int32_t *on) {
    if (opt == KIV_SO_DISCONNECTED) {
        *on = sock->disconnected;
    } else {
        *on = (sock->options & opt) == opt ? 1 : 0;
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_timeout_set(kiv_socket_t *sock, kiv_interval_time_t t) {
    const SOCKET s = sock->os_sock;
    if (t == 0) {
        if (!bit_set(sock, KIV_SO_NONBLOCK)) {
            if (const kiv_status_t rv = kiv::sononblock(s); rv != KIV_SUCCESS) {
                return rv;
            }
            sock->options |= KIV_SO_NONBLOCK;
        }
    } else if (t > 0) {
        // The time-outs first: they do nothing while the socket does not
        // block, so a refusal leaves the socket exactly as recorded.
        const DWORD ms = kiv::timeout_to_ms(t);
        if (sock->timeout <= 0 || static_cast<DWORD>(sock->timeout_ms) != ms) {
            if (const kiv_status_t rv = set_timeouts(sock, ms); rv != KIV_SUCCESS) {
                return rv;
            }
            sock->timeout_ms = static_cast<kiv_int32_t>(ms);
        }
        if (bit_set(sock, KIV_SO_NONBLOCK)) {
            if (const kiv_status_t rv = kiv::soblock(s); rv != KIV_SUCCESS) {
                return rv;
            }
            sock->options &= ~KIV_SO_NONBLOCK;
        }
    } else {
        if (sock->timeout > 0 || sock->timeout_ms != 0) {
            if (const kiv_status_t rv = set_timeouts(sock, 0); rv != KIV_SUCCESS) {
                return rv;
            }
            sock->timeout_ms = 0;
        }
        // Always: a wrapped native socket may have come in non-blocking.
        if (const kiv_status_t rv = kiv::soblock(s); rv != KIV_SUCCESS) {
            return rv;
        }
        sock->options &= ~KIV_SO_NONBLOCK;
    }
    sock->timeout = t;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_timeout_get(kiv_socket_t *sock, kiv_interval_time_t *t) {
    *t = sock->timeout;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_atmark(kiv_socket_t *sock, int *atmark) {
    u_long mark = 0;
    if (ioctlsocket(sock->os_sock, SIOCATMARK, &mark) == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    *atmark = mark != 0 ? 1 : 0;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_atreadeof(kiv_socket_t *sock, int *atreadeof) {
    fd_set rset;
    FD_ZERO(&rset);
    FD_SET(sock->os_sock, &rset);
    timeval zero{};
    int rc;
    do {
        rc = select(0, &rset, nullptr, nullptr, &zero);
    } while (rc == SOCKET_ERROR && WSAGetLastError() == WSAEINTR);
    if (rc == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    if (rc == 0) {
        *atreadeof = 0;  // nothing to read, so not at the end either
        return KIV_SUCCESS;
    }
    if (!FD_ISSET(sock->os_sock, &rset)) {
        return KIV_EGENERAL;
    }
    char byte;
    const int n = recv(sock->os_sock, &byte, 1, MSG_PEEK);
    if (n == SOCKET_ERROR) {
        // A datagram longer than the byte peeked is data all the same.
        if (WSAGetLastError() == WSAEMSGSIZE) {
            *atreadeof = 0;
            return KIV_SUCCESS;
        }
        return kiv::net_failure();
    }
    *atreadeof = (n == 0 && sock->type == SOCK_STREAM) ? 1 : 0;
    return KIV_SUCCESS;
}

}  // extern "C"
