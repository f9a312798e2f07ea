// Loopback sockets for the polling tests: connected TCP pairs and idle UDP
// sockets, made with Winsock and adopted as socket objects of a pool.
#pragma once

#include "files/file_internal.h"
#include "kiv_test.h"
#include "network/socket_internal.h"

#include <chrono>
#include <string>
#include <vector>

namespace poll_test {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Adopts a native socket into pool; the pool's cleanup closes it.
inline kiv_socket_t *adopt(SOCKET s, int type, kiv_pool_t *pool) {
    kiv_socket_t *sock = nullptr;
    kiv_os_sock_info_t info{&s,      nullptr, nullptr,
                            AF_INET, type,    type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP};
    EXPECT_KIV_OK(kiv_os_sock_make(&sock, &info, pool));
    return sock;
}

struct Pair {
    kiv_socket_t *a = nullptr;  // the accepted end
    kiv_socket_t *b = nullptr;  // the connecting end
};

// A connected pair of TCP sockets on 127.0.0.1.
inline Pair tcp_pair(kiv_pool_t *pool) {
    Pair p;
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(l, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    EXPECT_EQ(listen(l, 4), 0);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    SOCKET a = accept(l, nullptr, nullptr);
    EXPECT_NE(a, INVALID_SOCKET);
    closesocket(l);
    BOOL on = TRUE;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof(on));
    p.a = adopt(a, SOCK_STREAM, pool);
    p.b = adopt(c, SOCK_STREAM, pool);
    return p;
}

// A UDP socket bound to 127.0.0.1 that nobody sends to: never readable.
inline kiv_socket_t *idle_udp(kiv_pool_t *pool) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_NE(s, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    return adopt(s, SOCK_DGRAM, pool);
}

inline void send_bytes(kiv_socket_t *s, const std::string &bytes) {
    EXPECT_EQ(send(s->os_sock, bytes.data(), static_cast<int>(bytes.size()), 0),
              static_cast<int>(bytes.size()));
}

inline std::string recv_some(kiv_socket_t *s) {
    char buf[4096];
    const int n = recv(s->os_sock, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, n) : std::string();
}

inline kiv_pollfd_t socket_fd(kiv_socket_t *s, kiv_int16_t requested, void *user_data, kiv_pool_t *pool) {
    kiv_pollfd_t fd{};
    fd.pool = pool;
    fd.desc_type = KIV_POLL_SOCKET;
    fd.requested = requested;
    fd.desc.s = s;
    fd.user_data = user_data;
    return fd;
}

}  // namespace poll_test
