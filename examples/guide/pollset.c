/* Pollsets: one thread serves a listener and its connections, waiting with
 * a timeout. Each connection waits to read until it has something, then
 * only to write until it has sent it back (kiv_pollset_modify switches). A
 * client sends a line and shuts down its sending side; the loop echoes the
 * line, reads the end of input and ends when nothing happens for 0.2 s. */
#include <stdio.h>
#include <string.h>

#include "kiv.h"

/* What a connection has read and not sent back yet: its user_data. */
struct conn {
    char buf[64];
    kiv_size_t pending;
};

int main(void) {
    kiv_pool_t *pool;
    kiv_sockaddr_t *where, *bound, *to;
    kiv_socket_t *listener, *client;
    kiv_pollset_t *set;
    char text[128], echo[64];
    int hangups = 0;
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    kiv_status_t rv = kiv_sockaddr_info_get(&where, "127.0.0.1", KIV_INET, 0, 0, pool);
    if (rv == KIV_SUCCESS &&
        (rv = kiv_socket_create(&listener, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool)) == KIV_SUCCESS) {
        if ((rv = kiv_socket_bind(listener, where)) == KIV_SUCCESS &&
            (rv = kiv_socket_listen(listener, 8)) == KIV_SUCCESS) {
            rv = kiv_socket_addr_get(&bound, KIV_LOCAL, listener);
        }
    }
    /* The client: the backlog completes its connect before any accept. */
    if (rv == KIV_SUCCESS &&
        (rv = kiv_sockaddr_info_get(&to, "127.0.0.1", KIV_INET, bound->port, 0, pool)) == KIV_SUCCESS) {
        if ((rv = kiv_socket_create(&client, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool)) ==
                KIV_SUCCESS &&
            (rv = kiv_socket_timeout_set(client, 10000000)) == KIV_SUCCESS &&
            (rv = kiv_socket_connect(client, to)) == KIV_SUCCESS) {
            kiv_size_t n = 5;
            rv = kiv_socket_send(client, "ping\n", &n);
            kiv_socket_shutdown(client, KIV_SHUTDOWN_WRITE); /* hangs up its sending side */
        }
    }
    if (rv == KIV_SUCCESS) {
        rv = kiv_pollset_create(&set, 16, pool, 0);
    }
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "setup: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    kiv_pollfd_t lfd = {pool, KIV_POLL_SOCKET, KIV_POLLIN, 0, {NULL}, NULL};
    lfd.desc.s = listener;
    kiv_pollset_add(set, &lfd); /* the set keeps a copy */
    printf("provider: %s\n", kiv_pollset_method_name(set));

    for (int round = 0; round < 20; ++round) { /* bounded, like every loop here */
        kiv_int32_t num;
        const kiv_pollfd_t *ready;
        rv = kiv_pollset_poll(set, 200000, &num, &ready); /* microseconds */
        if (rv == KIV_TIMEUP) {
            break;
        }
        if (rv != KIV_SUCCESS) {
            fprintf(stderr, "poll: %s\n", kiv_strerror(rv, text, sizeof text));
            return 1;
        }
        for (kiv_int32_t i = 0; i < num; ++i) {
            const kiv_pollfd_t *fd = &ready[i];
            if (fd->desc.s == listener) {
                kiv_socket_t *conn;
                if (kiv_socket_accept(&conn, listener, pool) == KIV_SUCCESS) {
                    kiv_pollfd_t cfd = {pool, KIV_POLL_SOCKET, KIV_POLLIN, 0, {NULL}, NULL};
                    cfd.desc.s = conn;
                    cfd.user_data = kiv_pcalloc(pool, sizeof(struct conn));
                    kiv_pollset_add(set, &cfd);
                }
                continue;
            }
            struct conn *c = fd->user_data;
            kiv_pollfd_t change = *fd; /* the same socket, with other events */
            kiv_size_t n;
            if (fd->returned & KIV_POLLOUT) {
                n = c->pending;
                rv = kiv_socket_send(fd->desc.s, c->buf, &n);
                if (rv == KIV_SUCCESS) {
                    c->pending -= n;
                    memmove(c->buf, c->buf + n, c->pending);
                    if (c->pending == 0) {
                        change.requested = KIV_POLLIN; /* all sent: wait to read again */
                        kiv_pollset_modify(set, &change);
                    }
                    continue;
                }
            } else if (fd->returned & KIV_POLLIN) {
                /* Data, or the end of input after a hang-up (KIV_POLLIN |
                 * KIV_POLLHUP): the read tells which. */
                n = sizeof c->buf;
                rv = kiv_socket_recv(fd->desc.s, c->buf, &n);
                if (rv == KIV_SUCCESS) {
                    printf("read %u bytes: %.*s", (unsigned)n, (int)n, c->buf);
                    c->pending = n;
                    change.requested = KIV_POLLOUT; /* wait to write only while output is pending */
                    kiv_pollset_modify(set, &change);
                    continue;
                }
            }
            /* KIV_EOF: the peer hung up. An error, or KIV_POLLERR or
             * KIV_POLLNVAL without anything to do, ends the connection too. */
            printf("end of input (events 0x%x)\n", (unsigned)fd->returned);
            kiv_pollset_remove(set, fd); /* before closing */
            kiv_socket_close(fd->desc.s);
            ++hangups;
        }
    }
    printf("%s after 0.2 s idle\n", rv == KIV_TIMEUP ? "timed out" : "stopped");
    /* The client reads the echo, then the end of input. */
    size_t got = 0;
    kiv_status_t crv = KIV_SUCCESS;
    while (crv == KIV_SUCCESS && got < sizeof echo - 1) {
        kiv_size_t n = (kiv_size_t)(sizeof echo - 1 - got);
        crv = kiv_socket_recv(client, echo + got, &n);
        got += n;
    }
    echo[got] = '\0';
    printf("the client got back: %s", echo);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return hangups == 1 && rv == KIV_TIMEUP && crv == KIV_EOF && strcmp(echo, "ping\n") == 0 ? 0 : 1;
}
