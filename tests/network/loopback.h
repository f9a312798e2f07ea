// Loopback helpers of the socket tests: a listener on 127.0.0.1 (or ::1)
// with a port the system chose, and a connected pair through it.
#pragma once

#include "kiv_test.h"

namespace kiv_test {

// The address host:port (a numeric host) in pool.
inline kiv_sockaddr_t *numeric_addr(const char *host, int family, kiv_port_t port, kiv_pool_t *pool) {
    kiv_sockaddr_t *sa = nullptr;
    EXPECT_KIV_OK(kiv_sockaddr_info_get(&sa, host, family, port, 0, pool));
    return sa;
}

// A listener bound to host on an ephemeral port; its address (with the
// chosen port) is in *where.
inline kiv_status_t make_listener(kiv_socket_t **listener, kiv_sockaddr_t **where, const char *host,
                                  int family, kiv_pool_t *pool) {
    kiv_sockaddr_t *sa = nullptr;
    kiv_status_t rv = kiv_sockaddr_info_get(&sa, host, family, 0, 0, pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    rv = kiv_socket_create(listener, family, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_socket_bind(*listener, sa);
    }
    if (rv == KIV_SUCCESS) {
        rv = kiv_socket_listen(*listener, 16);
    }
    if (rv == KIV_SUCCESS) {
        rv = kiv_socket_addr_get(where, KIV_LOCAL, *listener);
    }
    return rv;
}

// A connected TCP pair over loopback: client and the accepted server end.
struct Pair {
    kiv_socket_t *listener = nullptr;
    kiv_socket_t *client = nullptr;
    kiv_socket_t *server = nullptr;
    kiv_sockaddr_t *where = nullptr;
};

inline kiv_status_t make_pair(Pair *p, kiv_pool_t *pool, const char *host = "127.0.0.1",
                              int family = KIV_INET) {
    kiv_status_t rv = make_listener(&p->listener, &p->where, host, family, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_socket_create(&p->client, family, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
    }
    if (rv == KIV_SUCCESS) {
        rv = kiv_socket_connect(p->client, p->where);
    }
    if (rv == KIV_SUCCESS) {
        rv = kiv_socket_accept(&p->server, p->listener, pool);
    }
    return rv;
}

// Sends all of len bytes (a bounded number of tries).
inline kiv_status_t send_all(kiv_socket_t *s, const char *data, kiv_size_t len) {
    while (len > 0) {
        kiv_size_t n = len;
        const kiv_status_t rv = kiv_socket_send(s, data, &n);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        data += n;
        len -= n;
    }
    return KIV_SUCCESS;
}

// Receives exactly len bytes unless the stream ends or fails first; *got
// tells how many came.
inline kiv_status_t recv_all(kiv_socket_t *s, char *buf, kiv_size_t len, kiv_size_t *got) {
    *got = 0;
    while (*got < len) {
        kiv_size_t n = len - *got;
        const kiv_status_t rv = kiv_socket_recv(s, buf + *got, &n);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        *got += n;
    }
    return KIV_SUCCESS;
}

}  // namespace kiv_test
