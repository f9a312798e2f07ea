/* Address resolution: a host name to its addresses, and "host:port" texts
 * split as a server's configuration would give them. */
#include <stdio.h>

#include "kiv.h"

int main(int argc, char **argv) {
    kiv_pool_t *pool;
    kiv_sockaddr_t *sa;
    char ip[KIV_INET6_ADDRSTRLEN];
    char text[128];
    const char *host = argc > 1 ? argv[1] : "localhost";
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    /* KIV_UNSPEC asks for both families; the records form a chain. */
    kiv_status_t rv = kiv_sockaddr_info_get(&sa, host, KIV_UNSPEC, 8080, 0, pool);
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "%s: %s\n", host, kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    for (; sa != NULL; sa = sa->next) {
        kiv_sockaddr_ip_getbuf(ip, sizeof ip, sa);
        printf("%s -> %s port %u (%s)\n", host, ip, (unsigned)sa->port,
               sa->family == KIV_INET6 ? "IPv6" : "IPv4");
    }

    static const char *const configured[] = {"127.0.0.1:8080", "[::1]:443", "example.org", "host:99999"};
    for (int i = 0; i < 4; ++i) {
        char *addr, *scope;
        kiv_port_t port;
        rv = kiv_parse_addr_port(&addr, &scope, &port, configured[i], pool);
        if (rv == KIV_SUCCESS) {
            printf("%-16s host %s port %u\n", configured[i], addr ? addr : "(none)", (unsigned)port);
        } else {
            printf("%-16s refused: %s\n", configured[i], kiv_strerror(rv, text, sizeof text));
        }
    }
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
