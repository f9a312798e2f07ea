// Host and service resolution through the system resolver, the host name,
// and the read-back of a socket's own addresses.
#include <cstring>

#include "internal/error.h"
#include "kiv_format.h"
#include "kiv_strings.h"
#include "network/addr_internal.h"
#include "network/socket_internal.h"

namespace {

// The resolver functions report Winsock numbers, but Wine's can hand back
// the host's own codes (small negative numbers) or an NT status. Those are
// brought to the Winsock number of the same condition so that callers see
// one code space.
int resolver_error(int rc) noexcept {
    switch (rc) {
        case -2: return WSAHOST_NOT_FOUND;   // no such name
        case -3: return WSATRY_AGAIN;        // temporary failure
        case -4: return WSANO_RECOVERY;      // non-recoverable failure
        case -5: return WSANO_DATA;          // no address for the name
        case -6: return WSAEAFNOSUPPORT;     // family not supported
        case -7: return WSAESOCKTNOSUPPORT;  // socket type not supported
        case -8: return WSATYPE_NOT_FOUND;   // service unknown
        case -9: return WSANO_DATA;          // no address of this family
        case -10: return WSA_NOT_ENOUGH_MEMORY;
        case -12: return WSAEFAULT;                            // a buffer too small
        case static_cast<int>(0xC000000DL): return WSAEINVAL;  // invalid parameter
        default: break;
    }
    if (rc < 0) {
        // Another host code (EAI_SYSTEM among them): what Winsock recorded,
        // or a general failure, never success.
        const int e = WSAGetLastError();
        return e > 0 ? e : WSANO_RECOVERY;
    }
    return rc;
}

// True when the system reads the text as a numeric IPv4 address that
// kiv_inet_pton does not read as the same address: the resolver accepts the
// old forms ("0177.0.0.1" as octal 127.0.0.1, "127.1", "0x7f.0.0.1", one
// 32-bit number), which the library's own parser refuses or reads another
// way. Such a text is taken for a name, and no name of that shape exists,
// so a check of the text against a subnet and a connection by name can
// never reach two different addresses. Only texts made of the characters of
// those forms are put to the system.
bool numeric_form_disagrees(const char *hostname) noexcept {
    for (const char *p = hostname; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
              c == 'X' || c == '.')) {
            return false;
        }
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (getaddrinfo(hostname, nullptr, &hints, &list) != 0 || list == nullptr) {
        return false;  // not a number to the system: an ordinary name
    }
    unsigned char theirs[4] = {};
    const bool v4 = list->ai_family == AF_INET && list->ai_addr != nullptr;
    if (v4) {
        std::memcpy(theirs, &reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr, 4);
    }
    freeaddrinfo(list);
    unsigned char ours[4] = {};
    return v4 && (kiv_inet_pton(KIV_INET, hostname, ours) != 1 || std::memcmp(ours, theirs, 4) != 0);
}

kiv_status_t call_resolver(kiv_sockaddr_t **sa, const char *hostname, int family, kiv_port_t port,
                           kiv_pool_t *pool) noexcept {
    if (hostname != nullptr && numeric_form_disagrees(hostname)) {
        return KIV_FROM_OS_ERROR(WSAHOST_NOT_FOUND);
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    const char *servname = nullptr;
    if (hostname == nullptr) {
        hints.ai_flags = AI_PASSIVE;
        kiv_snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
        servname = service;
    }
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(hostname, servname, &hints, &list);
    if (rc != 0) {
        return KIV_FROM_OS_ERROR(resolver_error(rc));
    }
    kiv_sockaddr_t *first = nullptr;
    kiv_sockaddr_t *prev = nullptr;
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) {
            continue;
        }
        auto *rec = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
        if (rec == nullptr) {
            freeaddrinfo(list);
            return KIV_ENOMEM;
        }
        rec->pool = pool;
        // The entry's own length, but never more than the record holds.
        std::size_t len = ai->ai_addrlen;
        if (len > sizeof rec->addr) {
            len = sizeof rec->addr;
        }
        if (ai->ai_addr != nullptr) {
            std::memcpy(&rec->addr, ai->ai_addr, len);
        }
        kiv_sockaddr_vars_set(rec, ai->ai_family, port);
        if (first == nullptr) {
            first = rec;
            if (hostname != nullptr) {
                rec->hostname = kiv_pstrdup(pool, hostname);
            }
        } else {
            rec->hostname = first->hostname;
            prev->next = rec;
        }
        prev = rec;
    }
    freeaddrinfo(list);
    if (first == nullptr) {
        return KIV_EGENERAL;
    }
    *sa = first;
    return KIV_SUCCESS;
}

}  // namespace

namespace kiv {

namespace {

// Reads a socket's own or its peer's address into sa. The family is taken
// from what the system reports: an adopted socket's record may have
// guessed it wrong, and its ip would then point at the wrong bytes.
kiv_status_t read_back(kiv_socket_t *sock, kiv_sockaddr_t *sa,
                       int(WSAAPI *query)(SOCKET, sockaddr *, int *)) noexcept {
    kiv_sockaddr_storage_t native{};
    int len = sizeof native;
    if (query(sock->os_sock, reinterpret_cast<sockaddr *>(&native), &len) == SOCKET_ERROR) {
        return net_failure();
    }
    sockaddr_from_native(sa, &native, len);
    return KIV_SUCCESS;
}

}  // namespace

kiv_status_t get_local_addr(kiv_socket_t *sock) noexcept {
    const kiv_status_t rv = read_back(sock, sock->local_addr, getsockname);
    if (rv == KIV_SUCCESS) {
        sock->local_port_unknown = 0;
        sock->local_ip_unknown = 0;
    }
    return rv;
}

kiv_status_t get_remote_addr(kiv_socket_t *sock) noexcept {
    const kiv_status_t rv = read_back(sock, sock->remote_addr, getpeername);
    if (rv == KIV_SUCCESS) {
        sock->remote_unknown = 0;
    }
    return rv;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_sockaddr_info_get(kiv_sockaddr_t **sa, const char *hostname, kiv_int32_t family, kiv_port_t port,
                      kiv_int32_t flags, kiv_pool_t *pool) {
    *sa = nullptr;
    const kiv_int32_t masked = flags & (KIV_IPV4_ADDR_OK | KIV_IPV6_ADDR_OK);
    if (masked != 0 &&
        (hostname == nullptr || family != KIV_UNSPEC || masked == (KIV_IPV4_ADDR_OK | KIV_IPV6_ADDR_OK))) {
        return KIV_EINVAL;
    }
    if (flags & KIV_IPV4_ADDR_OK) {
        if (call_resolver(sa, hostname, KIV_INET, port, pool) == KIV_SUCCESS) {
            return KIV_SUCCESS;
        }
        family = KIV_INET6;
    } else if (flags & KIV_IPV6_ADDR_OK) {
        if (call_resolver(sa, hostname, KIV_INET6, port, pool) == KIV_SUCCESS) {
            return KIV_SUCCESS;
        }
        family = KIV_INET;
    }
    return call_resolver(sa, hostname, family, port, pool);
}

KIV_DECLARE(kiv_status_t) kiv_getnameinfo(char **hostname, kiv_sockaddr_t *sa, kiv_int32_t flags) {
    char host[NI_MAXHOST];
    sockaddr_in v4{};
    const sockaddr *native = reinterpret_cast<const sockaddr *>(&sa->addr);
    // The length of the family's own native address: records filled by
    // accept carry the whole storage size, which the resolver may refuse.
    int len = sa->addr.in4.family == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                                             : static_cast<int>(sizeof(sockaddr_in6));
    if (kiv::sockaddr_is_v4mapped(sa)) {
        v4.sin_family = AF_INET;
        std::memcpy(&v4.sin_addr, sa->addr.in6.addr + 12, 4);
        native = reinterpret_cast<const sockaddr *>(&v4);
        len = sizeof v4;
    }
    const int rc = getnameinfo(native, len, host, sizeof host, nullptr, 0, flags != 0 ? flags : NI_NAMEREQD);
    if (rc != 0) {
        *hostname = nullptr;
        return KIV_OS_START_EAIERR + resolver_error(rc);
    }
    *hostname = sa->hostname = kiv_pstrdup(sa->pool, host);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_getservbyname(kiv_sockaddr_t *sa, const char *servname) {
    if (servname == nullptr) {
        return KIV_EINVAL;
    }
    const servent *se = getservbyname(servname, nullptr);
    if (se == nullptr) {
        return KIV_ENOENT;
    }
    sa->port = ntohs(static_cast<u_short>(se->s_port));
    sa->service = kiv_pstrdup(sa->pool, servname);
    sa->addr.in4.port = static_cast<kiv_uint16_t>(se->s_port);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_gethostname(char *buf, int len, kiv_pool_t * /*pool*/) {
    if (len <= 0) {
        return KIV_EINVAL;
    }
    if (gethostname(buf, len) == SOCKET_ERROR) {
        // The system says WSAEFAULT when the name does not fit the buffer
        // it was given, which is the too-long case callers test for.
        const kiv_status_t rv = kiv::net_failure();
        buf[0] = '\0';
        return rv == KIV_FROM_OS_ERROR(WSAEFAULT) ? KIV_ENAMETOOLONG : rv;
    }
    if (std::memchr(buf, '\0', static_cast<std::size_t>(len)) == nullptr) {
        buf[0] = '\0';
        return KIV_ENAMETOOLONG;
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_addr_get(kiv_sockaddr_t **sa, kiv_int32_t which, kiv_socket_t *sock) {
    if (which == KIV_LOCAL) {
        if (sock->local_port_unknown || sock->local_ip_unknown) {
            if (const kiv_status_t rv = kiv::get_local_addr(sock); rv != KIV_SUCCESS) {
                return rv;
            }
        }
        *sa = sock->local_addr;
        return KIV_SUCCESS;
    }
    if (which == KIV_REMOTE) {
        if (sock->remote_unknown) {
            if (const kiv_status_t rv = kiv::get_remote_addr(sock); rv != KIV_SUCCESS) {
                return rv;
            }
        }
        *sa = sock->remote_addr;
        return KIV_SUCCESS;
    }
    *sa = nullptr;
    return KIV_EINVAL;
}

}  // extern "C"
