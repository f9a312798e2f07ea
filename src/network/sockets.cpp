// The socket object's life: create, bind, listen, accept, connect,
// shutdown and close, adoption of native sockets, user data and the
// accessors. Every socket the library makes or accepts is not inherited by
// child processes until the caller asks for it.
#include <cstring>

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/os_put.h"
#include "kiv_strings.h"
#include "memory/cleanup.h"
#include "network/addr_internal.h"
#include "network/sendfile_internal.h"
#include "network/socket_internal.h"

namespace kiv {

// Expects a zeroed record, since the flags, options and user data list are not set here. os_sock
// is left to the caller. On failure nothing is given back: the memory stays with the pool.
bool init_socket(kiv_socket_t *sock, kiv_pool_t *pool) noexcept {
    sock->pool = pool;
    sock->local_addr = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
    sock->remote_addr = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
    if (sock->local_addr == nullptr || sock->remote_addr == nullptr) {
        return false;
    }
    sock->local_addr->pool = pool;
    sock->remote_addr->pool = pool;
    sock->remote_unknown = 1;
    sock->timeout = -1;
    return true;
}

kiv_socket_t *alloc_socket(kiv_pool_t *pool) noexcept {
    auto *sock = static_cast<kiv_socket_t *>(kiv_pcalloc(pool, sizeof(kiv_socket_t)));
    if (sock == nullptr) {
        return nullptr;
    }
    // Zero is not the mark of a closed socket, so the zero fill is not enough: socket_cleanup
    // would take 0 for an open handle.
    sock->os_sock = INVALID_SOCKET;
    return init_socket(sock, pool) ? sock : nullptr;
}

// Port 0 in the two calls leaves the ports alone; what matters is that family, address length and
// ip pointer of both records are set before a native address is copied in.
void set_socket_vars(kiv_socket_t *sock, int family, int type, int protocol) noexcept {
    sock->type = type;
    sock->protocol = protocol;
    kiv_sockaddr_vars_set(sock->local_addr, family, 0);
    kiv_sockaddr_vars_set(sock->remote_addr, family, 0);
    // IPv6 sockets of the systems before Vista carry only IPv6.
    if (kiv_os_level < KIV_WIN_VISTA && family == KIV_INET6) {
        sock->options |= KIV_IPV6_V6ONLY;
    }
}

kiv_status_t socket_cleanup(void *data) {
    auto *sock = static_cast<kiv_socket_t *>(data);
    kiv_status_t rv = KIV_SUCCESS;
    if (sock->os_sock != INVALID_SOCKET) {
        if (closesocket(sock->os_sock) == SOCKET_ERROR) {
            rv = net_failure();
        } else {
            sock->os_sock = INVALID_SOCKET;
        }
    }
    // Whatever closesocket said: sendfile leaves no transfer under way, so
    // its event and buffer can go.
    sendfile_state_release(sock);
    return rv;
}

kiv_status_t sock_noinherit(SOCKET s) noexcept {
    // The mask names the one flag to change and the 0 clears it; other handle flags stay.
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
        return os_failure();
    }
    return KIV_SUCCESS;
}

void sockaddr_from_native(kiv_sockaddr_t *sa, const void *native, int len) noexcept {
    if (len < 0) {
        len = 0;
    }
    if (len > kSockaddrStorageLen) {
        len = kSockaddrStorageLen;
    }
    std::memcpy(&sa->addr, native, static_cast<std::size_t>(len));
    const kiv_uint16_t family = sa->addr.in4.family;
    const kiv_port_t port = ntohs(sa->addr.in4.port);
    // Port 0 is passed because the native port is already in place. sa->port is then set
    // separately, so that a native port of 0 also replaces an older value, which
    // kiv_sockaddr_vars_set would keep.
    kiv_sockaddr_vars_set(sa, family, 0);
    sa->port = port;
}

}  // namespace kiv

namespace {

// A missing address or an odd length counts as zero here, meaning "not known", whereas
// kiv_sockaddr_is_wildcard answers no for them.
bool raw_is_zero(const kiv_sockaddr_t *sa) noexcept {
    if (sa->ip == nullptr || sa->ip_len <= 0 || sa->ip_len > 16) {
        return true;
    }
    const auto *ip = static_cast<const unsigned char *>(sa->ip);
    for (int i = 0; i < sa->ip_len; ++i) {
        if (ip[i] != 0) {
            return false;
        }
    }
    return true;
}

// Waits for a connect under way on a non-blocking socket: writable means
// connected, an exception means refused (the reason is in SO_ERROR).
// timeout < 0 waits without limit.
kiv_status_t wait_for_connect(SOCKET s, kiv_interval_time_t timeout) noexcept {
    fd_set wset;
    fd_set eset;
    FD_ZERO(&wset);
    FD_ZERO(&eset);
    FD_SET(s, &wset);
    FD_SET(s, &eset);
    timeval tv{};
    timeval *limit = nullptr;
    if (timeout >= 0) {
        // The timeout is split into seconds and microseconds: 1500000 gives 1 and 500000. Seconds
        // are capped because tv_sec is a 32-bit long on Windows.
        const kiv_interval_time_t secs = timeout / 1000000;
        tv.tv_sec = secs > 0x7fffffff ? 0x7fffffff : static_cast<long>(secs);
        tv.tv_usec = static_cast<long>(timeout % 1000000);
        limit = &tv;
    }
    // Winsock ignores the first argument of select. A null limit waits without end.
    const int rc = select(0, nullptr, &wset, &eset, limit);
    if (rc == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    if (rc == 0) {
        return KIV_FROM_OS_ERROR(WSAETIMEDOUT);
    }
    // The exception set is looked at before success is reported, since select returning a positive
    // count only says that one of the two sets has the socket.
    if (FD_ISSET(s, &eset)) {
        int err = 0;
        int len = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&err), &len) == SOCKET_ERROR) {
            return kiv::net_failure();
        }
        // A connect that failed always leaves its reason here; 0 would
        // read as success, which it is not.
        return kiv::failure_from(static_cast<DWORD>(err));
    }
    return KIV_SUCCESS;
}

// Waits until a listener has a connection to accept, for a positive
// timeout: Winsock's receive time-out does not bound accept.
kiv_status_t wait_for_accept(SOCKET s, kiv_interval_time_t timeout) noexcept {
    fd_set rset;
    FD_ZERO(&rset);
    FD_SET(s, &rset);
    timeval tv{};
    const kiv_interval_time_t secs = timeout / 1000000;
    tv.tv_sec = secs > 0x7fffffff ? 0x7fffffff : static_cast<long>(secs);
    tv.tv_usec = static_cast<long>(timeout % 1000000);
    // A listener counts as readable once a connection is waiting, so the accept that follows has
    // one to take.
    const int rc = select(0, &rset, nullptr, nullptr, &tv);
    if (rc == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    return rc == 0 ? KIV_FROM_OS_ERROR(WSAETIMEDOUT) : KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_socket_create(kiv_socket_t **sock, int family, int type, int protocol, kiv_pool_t *pool) {
    const int wanted = family == KIV_UNSPEC ? KIV_INET6 : family;
    kiv_socket_t *s = kiv::alloc_socket(pool);
    *sock = s;
    if (s == nullptr) {
        return KIV_ENOMEM;
    }
    int used = wanted;
    kiv::UniqueSocket native(socket(wanted, type, protocol));
    kiv_status_t rv = native ? KIV_SUCCESS : kiv::net_failure();
    if (!native && family == KIV_UNSPEC) {
        used = KIV_INET;
        native.reset(socket(KIV_INET, type, protocol));
        rv = native ? KIV_SUCCESS : kiv::net_failure();
    }
    if (!native) {
        return rv;
    }
    if (rv = kiv::sock_noinherit(native.get()); rv != KIV_SUCCESS) {
        return rv;
    }
    kiv::set_socket_vars(s, used, type, protocol);
    s->timeout = -1;
    s->disconnected = 0;
    // Without its cleanup the pool would never close the socket.
    if (rv = kiv::cleanup_register(pool, s, kiv::socket_cleanup, kiv_pool_cleanup_null); rv != KIV_SUCCESS) {
        return rv;
    }
    s->os_sock = native.release();
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_bind(kiv_socket_t *sock, kiv_sockaddr_t *sa) {
    if (bind(sock->os_sock, reinterpret_cast<const sockaddr *>(&sa->addr), sa->addr_len) == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    // The caller's record is kept, not copied: it must live as long as the socket uses it, and
    // changes to it show in the socket.
    sock->local_addr = sa;
    if (sa->addr.in4.port == 0) {
        // Binding to port 0 lets the system choose, so the number in the record is not the real
        // one.
        sock->local_port_unknown = 1;
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_listen(kiv_socket_t *sock, kiv_int32_t backlog) {
    if (listen(sock->os_sock, backlog) == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_accept(kiv_socket_t **new_sock, kiv_socket_t *sock, kiv_pool_t *pool) {
    if (sock->timeout > 0 && (sock->options & KIV_SO_NONBLOCK) == 0) {
        if (const kiv_status_t rv = wait_for_accept(sock->os_sock, sock->timeout); rv != KIV_SUCCESS) {
            return rv;
        }
    }
    kiv_sockaddr_storage_t remote{};
    int remote_len = sizeof remote;
    kiv::UniqueSocket native(accept(sock->os_sock, reinterpret_cast<sockaddr *>(&remote), &remote_len));
    if (!native) {
        return kiv::net_failure();
    }
    // Accepted sockets would be inheritable, so a child process could keep
    // a client's connection open.
    if (const kiv_status_t rv = kiv::sock_noinherit(native.get()); rv != KIV_SUCCESS) {
        return rv;
    }
    // An accepted socket takes over the listener's blocking mode, and its
    // receive and send time-outs, which the new record does not carry.
    if (sock->timeout > 0) {
        const DWORD none = 0;
        if (setsockopt(native.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&none),
                       sizeof none) == SOCKET_ERROR ||
            setsockopt(native.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&none),
                       sizeof none) == SOCKET_ERROR) {
            return kiv::net_failure();
        }
    }
    kiv_socket_t *s = kiv::alloc_socket(pool);
    if (s == nullptr) {
        return KIV_ENOMEM;
    }
    const kiv_sockaddr_t *listen_addr = sock->local_addr;
    const int family = listen_addr->addr.in4.family;
    kiv::set_socket_vars(s, family, SOCK_STREAM, sock->protocol);
    s->timeout = -1;
    s->disconnected = 0;

    kiv_sockaddr_t *ra = s->remote_addr;
    std::memcpy(&ra->addr, &remote, sizeof remote);
    // The peer's family as the system gave it: a wrapped listener's record
    // only guesses its family, and ip would then point at the wrong bytes.
    kiv_sockaddr_vars_set(ra, ra->addr.in4.family, 0);
    ra->addr_len = kiv::kSockaddrStorageLen;
    ra->port = ntohs(ra->addr.in4.port);
    s->remote_unknown = 0;

    kiv_sockaddr_t *la = s->local_addr;
    std::memcpy(la, listen_addr, sizeof *la);
    la->pool = pool;
    la->next = nullptr;
    la->ip =
        family == KIV_INET6 ? static_cast<void *>(la->addr.in6.addr) : static_cast<void *>(la->addr.in4.addr);
    if (sock->local_port_unknown) {
        s->local_port_unknown = 1;
    }
    // The blocking mode came over from the listener, so the bit does too.
    s->options |= sock->options & (KIV_TCP_NODELAY | KIV_SO_NONBLOCK);
    if (sock->local_ip_unknown || raw_is_zero(listen_addr)) {
        s->local_ip_unknown = 1;
    }
    // Without its cleanup the pool would never close the connection.
    if (const kiv_status_t rv = kiv::cleanup_register(pool, s, kiv::socket_cleanup, kiv_pool_cleanup_null);
        rv != KIV_SUCCESS) {
        return rv;
    }
    s->os_sock = native.release();
    *new_sock = s;
    return KIV_SUCCESS;
}

// Connects in one of three ways: blocking without limit, non-blocking with WSAEINPROGRESS as the
// answer while under way, or bounded by the timeout. The bounded way switches the native mode only
// for the duration of the call, and KIV_SO_NONBLOCK in options stays untouched.
KIV_DECLARE(kiv_status_t) kiv_socket_connect(kiv_socket_t *sock, kiv_sockaddr_t *sa) {
    if (sock->os_sock == INVALID_SOCKET || sock->local_addr == nullptr) {
        return KIV_ENOTSOCK;
    }
    // A positive timeout bounds the connect too: Winsock's time-outs do
    // not, so the connect runs non-blocking and is waited for here.
    const bool bounded = sock->timeout > 0 && (sock->options & KIV_SO_NONBLOCK) == 0;
    if (bounded) {
        if (const kiv_status_t rv = kiv::sononblock(sock->os_sock); rv != KIV_SUCCESS) {
            return rv;
        }
    }
    kiv_status_t rv = KIV_SUCCESS;
    if (connect(sock->os_sock, reinterpret_cast<const sockaddr *>(&sa->addr), sa->addr_len) == SOCKET_ERROR) {
        rv = kiv::net_failure();
    }
    if (rv == KIV_FROM_OS_ERROR(WSAEWOULDBLOCK)) {
        if (!bounded) {
            rv = KIV_FROM_OS_ERROR(WSAEINPROGRESS);
        } else {
            rv = wait_for_connect(sock->os_sock, sock->timeout);
        }
    }
    if (bounded) {
        // Blocking mode is restored whether or not the connect worked. A failure to restore is
        // reported only after a successful connect, so it cannot hide the connect's own error.
        const kiv_status_t restored = kiv::soblock(sock->os_sock);
        if (rv == KIV_SUCCESS) {
            rv = restored;
        }
    }
    // A failed bounded connect leaves the address records and flags as they were. The other ways
    // go on even with an error, so that a connect still in progress already has its remote address
    // recorded.
    if (bounded && rv != KIV_SUCCESS && rv != KIV_FROM_OS_ERROR(WSAEISCONN)) {
        return rv;
    }
    if (!raw_is_zero(sa)) {
        sock->remote_unknown = 0;
        // sa is kept by pointer, as in kiv_socket_bind, and must outlive its use by the socket. An
        // all-zero target is not recorded, as it names no real peer.
        sock->remote_addr = sa;
    }
    // A socket not bound to a port gets one from the system during connect, so the record's 0 is
    // out of date; the same goes for a zero address below.
    if (sock->local_addr->addr.in4.port == 0) {
        sock->local_port_unknown = 1;
    }
    if (raw_is_zero(sock->local_addr)) {
        sock->local_ip_unknown = 1;
    }
    // WSAEISCONN counts as success, so a caller with a non-blocking socket can repeat the connect
    // to learn that it has completed.
    if (rv == KIV_SUCCESS || rv == KIV_FROM_OS_ERROR(WSAEISCONN)) {
        return KIV_SUCCESS;
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_socket_shutdown(kiv_socket_t *sock, int how) {
    int sd;
    switch (how) {
        case KIV_SHUTDOWN_READ: sd = SD_RECEIVE; break;
        case KIV_SHUTDOWN_WRITE: sd = SD_SEND; break;
        case KIV_SHUTDOWN_READWRITE: sd = SD_BOTH; break;
        default: return KIV_BADARG;
    }
    if (shutdown(sock->os_sock, sd) == SOCKET_ERROR) {
        return kiv::net_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_close(kiv_socket_t *sock) {
    // Names the same function and data that were registered when the socket was made, so a close
    // by the caller and one by the pool run the same steps. The record's memory remains the
    // pool's.
    return kiv_pool_cleanup_run(sock->pool, sock, kiv::socket_cleanup);
}

KIV_DECLARE(kiv_status_t) kiv_socket_type_get(kiv_socket_t *sock, int *type) {
    *type = sock->type;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_protocol_get(kiv_socket_t *sock, int *protocol) {
    *protocol = sock->protocol;
    return KIV_SUCCESS;
}

// A key that is not found gives null with KIV_SUCCESS, so it looks the same as a stored null.
KIV_DECLARE(kiv_status_t) kiv_socket_data_get(void **data, const char *key, kiv_socket_t *sock) {
    for (const kiv_sock_userdata_t *e = sock->userdata; e != nullptr; e = e->next) {
        if (std::strcmp(e->key, key) == 0) {
            *data = e->data;
            return KIV_SUCCESS;
        }
    }
    *data = nullptr;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_socket_data_set(kiv_socket_t *sock, void *data, const char *key, kiv_status_t (*cleanup)(void *)) {
    auto *e = static_cast<kiv_sock_userdata_t *>(kiv_palloc(sock->pool, sizeof(kiv_sock_userdata_t)));
    const char *copy = kiv_pstrdup(sock->pool, key);
    if (e == nullptr || copy == nullptr) {
        return KIV_ENOMEM;
    }
    // Recorded before the entry is linked: data whose cleanup the pool could
    // not run is not set at all.
    if (cleanup != nullptr && kiv::cleanup_register(sock->pool, data, cleanup, cleanup) != KIV_SUCCESS) {
        return KIV_ENOMEM;
    }
    e->key = copy;
    e->data = data;
    e->next = sock->userdata;
    sock->userdata = e;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_inherit_set(kiv_socket_t *sock) {
    if (sock->os_sock == INVALID_SOCKET) {
        return KIV_ENOTSOCK;
    }
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(sock->os_sock), HANDLE_FLAG_INHERIT,
                              HANDLE_FLAG_INHERIT)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_inherit_unset(kiv_socket_t *sock) {
    if (sock->os_sock == INVALID_SOCKET) {
        return KIV_ENOTSOCK;
    }
    return kiv::sock_noinherit(sock->os_sock);
}

KIV_DECLARE(kiv_pool_t *) kiv_socket_pool_get(const kiv_socket_t *sock) {
    return sock->pool;
}

// Lends the native handle; the record still closes it in socket_cleanup.
KIV_DECLARE(kiv_status_t) kiv_os_sock_get(kiv_os_sock_t *thesock, kiv_socket_t *sock) {
    *thesock = sock->os_sock;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_os_sock_make(kiv_socket_t **sock, kiv_os_sock_info_t *info, kiv_pool_t *pool) {
    kiv_socket_t *s = kiv::alloc_socket(pool);
    *sock = s;
    if (s == nullptr) {
        return KIV_ENOMEM;
    }
    kiv::set_socket_vars(s, info->family, info->type, info->protocol);
    s->timeout = -1;
    s->disconnected = 0;
    s->os_sock = *info->os_sock;
    if (info->local != nullptr) {
        std::memcpy(&s->local_addr->addr, info->local, static_cast<std::size_t>(s->local_addr->addr_len));
        s->local_addr->pool = pool;
        s->local_addr->port = ntohs(s->local_addr->addr.in4.port);
    } else {
        s->local_port_unknown = 1;
        s->local_ip_unknown = 1;
    }
    if (info->remote != nullptr) {
        std::memcpy(&s->remote_addr->addr, info->remote, static_cast<std::size_t>(s->remote_addr->addr_len));
        s->remote_addr->pool = pool;
        s->remote_addr->port = ntohs(s->remote_addr->addr.in4.port);
        s->remote_unknown = 0;
    }
    // Adopting means the pool closes the socket; when that cannot be
    // recorded the socket stays the caller's and no object is handed out.
    if (kiv::cleanup_register(pool, s, kiv::socket_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        s->os_sock = INVALID_SOCKET;
        *sock = nullptr;
        return KIV_ENOMEM;
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_os_sock_put(kiv_socket_t **sock, kiv_os_sock_t *thesock, kiv_pool_t *pool) {
    // Noted before os_put, which fills *sock; afterwards a new record could not be told from one
    // the caller passed in.
    const bool fresh = *sock == nullptr;
    if (const kiv_status_t rv = kiv::os_put<&kiv_socket_t::os_sock>(sock, thesock, pool); rv != KIV_SUCCESS) {
        return rv;
    }
    kiv_socket_t *s = *sock;
    if (fresh) {
        // A wrapped socket is taken as an IPv4 stream until its addresses
        // are read back.
        if (!kiv::init_socket(s, pool)) {
            return KIV_ENOMEM;
        }
        kiv::set_socket_vars(s, KIV_INET, SOCK_STREAM, 0);
    }
    // Another native socket makes recorded addresses stale, so all are marked unknown, for a
    // reused record as for a new one.
    s->local_port_unknown = 1;
    s->local_ip_unknown = 1;
    s->remote_unknown = 1;
    return KIV_SUCCESS;
}

}  // extern "C"
