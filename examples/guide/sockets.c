/* Sockets: a loopback echo. A thread accepts one connection and sends back
 * what it reads until the end of input; the main thread connects, sends a
 * line, shuts down its writing side and reads the echo. */
#include <stdio.h>
#include <string.h>

#include "kiv.h"

/* kiv_socket_send may send less than asked: loop until all has gone. */
static kiv_status_t send_all(kiv_socket_t *sock, const char *buf, kiv_size_t len) {
    while (len > 0) {
        kiv_size_t n = len;
        kiv_status_t rv = kiv_socket_send(sock, buf, &n);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        buf += n;
        len -= n;
    }
    return KIV_SUCCESS;
}

static void *echo(kiv_thread_t *self, void *data) {
    kiv_socket_t *conn;
    char buf[256];
    /* The listener's timeout bounds the accept; the new socket's own is -1. */
    kiv_status_t rv = kiv_socket_accept(&conn, data, kiv_thread_pool_get(self));
    if (rv == KIV_SUCCESS) {
        kiv_socket_timeout_set(conn, 10000000);
    }
    while (rv == KIV_SUCCESS) {
        kiv_size_t n = sizeof buf;
        rv = kiv_socket_recv(conn, buf, &n); /* KIV_EOF once the peer shut down writing */
        if (rv == KIV_SUCCESS) {
            rv = send_all(conn, buf, n);
        }
    }
    if (rv == KIV_EOF) {
        rv = kiv_socket_close(conn); /* the client then reads its end of input */
    }
    kiv_thread_exit(self, rv);
    return NULL;
}

int main(void) {
    kiv_pool_t *pool;
    kiv_sockaddr_t *where, *bound, *to;
    kiv_socket_t *listener, *client;
    kiv_thread_t *server;
    kiv_status_t rv, result;
    char buf[256], text[128];
    const char line[] = "hello, echo\n";
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    /* Port 0: the system picks one; the record must live as long as the socket. */
    rv = kiv_sockaddr_info_get(&where, "127.0.0.1", KIV_INET, 0, 0, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_socket_create(&listener, where->family, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
    }
    if (rv == KIV_SUCCESS && (rv = kiv_socket_bind(listener, where)) == KIV_SUCCESS &&
        (rv = kiv_socket_listen(listener, 8)) == KIV_SUCCESS) {
        rv = kiv_socket_timeout_set(listener, 10000000); /* microseconds */
    }
    if (rv == KIV_SUCCESS) {
        rv = kiv_socket_addr_get(&bound, KIV_LOCAL, listener); /* reads the chosen port back */
    }
    if (rv == KIV_SUCCESS) {
        rv = kiv_thread_create(&server, NULL, echo, listener, pool);
    }
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "listen: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    printf("listening on 127.0.0.1:%u\n", (unsigned)bound->port);

    rv = kiv_sockaddr_info_get(&to, "127.0.0.1", KIV_INET, bound->port, 0, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_socket_create(&client, to->family, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
    }
    if (rv == KIV_SUCCESS && (rv = kiv_socket_timeout_set(client, 10000000)) == KIV_SUCCESS &&
        (rv = kiv_socket_connect(client, to)) == KIV_SUCCESS &&
        (rv = send_all(client, line, (kiv_size_t)strlen(line))) == KIV_SUCCESS) {
        rv = kiv_socket_shutdown(client, KIV_SHUTDOWN_WRITE); /* the server's recv sees KIV_EOF */
    }
    size_t got = 0;
    while (rv == KIV_SUCCESS && got < sizeof buf - 1) {
        kiv_size_t n = (kiv_size_t)(sizeof buf - 1 - got);
        rv = kiv_socket_recv(client, buf + got, &n);
        got += n;
    }
    buf[got] = '\0';
    kiv_thread_join(&result, server);
    if (rv != KIV_EOF || result != KIV_SUCCESS || strcmp(buf, line) != 0) {
        fprintf(stderr, "echo: %s\n", kiv_strerror(rv != KIV_EOF ? rv : result, text, sizeof text));
        return 1;
    }
    printf("echoed: %s", buf);
    kiv_pool_destroy(pool); /* closes the sockets */
    kiv_terminate();
    return 0;
}
