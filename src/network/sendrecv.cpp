// Plain, gather and datagram transfer. None of these waits by itself: the
// socket's regime decides (a would-block is 730035, a time-out 730060).
#include <climits>
#include <cstdlib>

#include "internal/error.h"
#include "network/addr_internal.h"
#include "network/socket_internal.h"

namespace {

// Gather lists up to this long stay on the stack.
constexpr int kStackBufs = 50;

}  // namespace

extern "C" {

// *len goes in as the size of buf and comes back as the bytes Winsock took, which on a
// non-blocking socket may be fewer than offered; sending the rest is up to the caller. A failure
// brings back 0.
KIV_DECLARE(kiv_status_t) kiv_socket_send(kiv_socket_t *sock, const char *buf, kiv_size_t *len) {
    WSABUF wsabuf;
    wsabuf.len = static_cast<u_long>(*len);
    // WSABUF serves both directions, so its pointer is not const; WSASend only reads through it.
    wsabuf.buf = const_cast<char *>(buf);
    DWORD sent = 0;
    if (WSASend(sock->os_sock, &wsabuf, 1, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
        *len = 0;
        return kiv::net_failure();
    }
    *len = sent;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_socket_recv(kiv_socket_t *sock, char *buf, kiv_size_t *len) {
    WSABUF wsabuf;
    wsabuf.len = static_cast<u_long>(*len);
    wsabuf.buf = buf;
    DWORD got = 0;
    DWORD flags = 0;
    if (WSARecv(sock->os_sock, &wsabuf, 1, &got, &flags, nullptr, nullptr) == SOCKET_ERROR) {
        *len = 0;
        return kiv::net_failure();
    }
    *len = got;
    // Success with no bytes is how Winsock reports that a stream peer has ended its sending side.
    return got == 0 ? KIV_EOF : KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_socket_sendv(kiv_socket_t *sock, const kiv_iovec_t *vec, kiv_int32_t nvec, kiv_size_t *len) {
    *len = 0;
    // A negative count, or one whose array size would wrap, is refused
    // before anything is allocated or sent.
    if (nvec < 0 || static_cast<std::size_t>(nvec) > SIZE_MAX / sizeof(WSABUF)) {
        return KIV_EINVAL;
    }
    WSABUF stack_bufs[kStackBufs];
    WSABUF *bufs = stack_bufs;
    // Up to 50 entries need no allocation; with 51 the array comes from the heap, and comparing
    // bufs with stack_bufs below tells whether there is something to free.
    if (nvec > kStackBufs) {
        bufs = static_cast<WSABUF *>(std::malloc(static_cast<std::size_t>(nvec) * sizeof(WSABUF)));
        if (bufs == nullptr) {
            return KIV_ENOMEM;
        }
    }
    for (kiv_int32_t i = 0; i < nvec; ++i) {
        bufs[i].len = static_cast<u_long>(vec[i].len);
        bufs[i].buf = static_cast<char *>(vec[i].base);
    }
    DWORD sent = 0;
    kiv_status_t rv = KIV_SUCCESS;
    if (WSASend(sock->os_sock, bufs, static_cast<DWORD>(nvec), &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
        // The error is fetched before the free below, since a later call could replace the
        // thread's last error.
        rv = kiv::net_failure();
        sent = 0;
    }
    if (bufs != stack_bufs) {
        std::free(bufs);
    }
    *len = sent;
    return rv;
}

KIV_DECLARE(kiv_status_t)
kiv_socket_sendto(kiv_socket_t *sock, kiv_sockaddr_t *where, kiv_int32_t flags, const char *buf,
                  kiv_size_t *len) {
    // sendto takes an int, so a larger request is cut to INT_MAX instead of turning negative in
    // the cast; *len then tells how much went out.
    const int n = *len > static_cast<kiv_size_t>(INT_MAX) ? INT_MAX : static_cast<int>(*len);
    const int rc = sendto(sock->os_sock, buf, n, flags, reinterpret_cast<const sockaddr *>(&where->addr),
                          where->addr_len);
    if (rc == SOCKET_ERROR) {
        *len = 0;
        return kiv::net_failure();
    }
    *len = static_cast<kiv_size_t>(rc);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_socket_recvfrom(kiv_sockaddr_t *from, kiv_socket_t *sock, kiv_int32_t flags, char *buf, kiv_size_t *len) {
    // recvfrom reads addr_len as the room for the sender's address and overwrites it with the size
    // used, so it has to be reset for each call: after an IPv4 sender it says 16.
    from->addr_len = kiv::kSockaddrStorageLen;
    const int n = *len > static_cast<kiv_size_t>(INT_MAX) ? INT_MAX : static_cast<int>(*len);
    const int rc =
        recvfrom(sock->os_sock, buf, n, flags, reinterpret_cast<sockaddr *>(&from->addr), &from->addr_len);
    if (rc == SOCKET_ERROR) {
        *len = 0;
        return kiv::net_failure();
    }
    kiv_sockaddr_vars_set(from, from->addr.in4.family, ntohs(from->addr.in4.port));
    *len = static_cast<kiv_size_t>(rc);
    // An empty datagram is a valid message, so 0 bytes mean the end only on a stream socket.
    return (rc == 0 && sock->type == SOCK_STREAM) ? KIV_EOF : KIV_SUCCESS;
}

}  // extern "C"
