// The network status tests on the statuses real failures give over
// loopback: a refused connect, an address in use, a receive that times
// out, a connection the peer reset.
#include <winsock2.h>

#include <windows.h>

#include "kiv_test.h"
#include "loopback.h"

namespace {

using kiv_test::Pair;

class NetworkStatus : public kiv_test::PoolTest {};

TEST_F(NetworkStatus, RefusedConnect) {
    kiv_socket_t *probe = nullptr;
    kiv_sockaddr_t *where = nullptr;
    ASSERT_KIV_OK(kiv_test::make_listener(&probe, &where, "127.0.0.1", KIV_INET, pool));
    const kiv_port_t port = where->port;
    ASSERT_KIV_OK(kiv_socket_close(probe));
    kiv_socket_t *c = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&c, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    const kiv_status_t rv = kiv_socket_connect(c, kiv_test::numeric_addr("127.0.0.1", KIV_INET, port, pool));
    EXPECT_TRUE(KIV_STATUS_IS_ECONNREFUSED(rv)) << rv;
    EXPECT_FALSE(KIV_STATUS_IS_ECONNRESET(rv));
    EXPECT_FALSE(KIV_STATUS_IS_ETIMEDOUT(rv));
}

TEST_F(NetworkStatus, AddressInUse) {
    kiv_socket_t *first = nullptr;
    kiv_sockaddr_t *where = nullptr;
    ASSERT_KIV_OK(kiv_test::make_listener(&first, &where, "127.0.0.1", KIV_INET, pool));
    kiv_socket_t *second = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&second, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    const kiv_status_t rv = kiv_socket_bind(second, where);
    EXPECT_TRUE(KIV_STATUS_IS_EADDRINUSE(rv)) << rv;
    EXPECT_FALSE(KIV_STATUS_IS_ECONNREFUSED(rv));
}

TEST_F(NetworkStatus, ReceiveTimesOut) {
    Pair p;
    ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 20000));
    char buf[4];
    kiv_size_t n = sizeof buf;
    const kiv_status_t rv = kiv_socket_recv(p.server, buf, &n);
    EXPECT_TRUE(KIV_STATUS_IS_ETIMEDOUT(rv)) << rv;
    EXPECT_TRUE(KIV_STATUS_IS_TIMEUP(rv)) << rv;
    EXPECT_FALSE(KIV_STATUS_IS_ECONNRESET(rv));
}

TEST_F(NetworkStatus, ConnectionResetByThePeer) {
    Pair p;
    ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    // SO_LINGER on with a zero time: closing resets the connection.
    kiv_os_sock_t native = INVALID_SOCKET;
    ASSERT_KIV_OK(kiv_os_sock_get(&native, p.client));
    linger l{1, 0};
    ASSERT_EQ(setsockopt(native, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof(l)), 0);
    ASSERT_KIV_OK(kiv_socket_close(p.client));
    // The reset shows on the next receive (Windows) or on a send after it
    // (systems that report a reset seen while nothing was read as the end).
    kiv_status_t rv = KIV_SUCCESS;
    char buf[4];
    for (int i = 0; i < 50 && (rv == KIV_SUCCESS || rv == KIV_EOF); ++i) {
        kiv_size_t n = sizeof buf;
        rv = kiv_socket_recv(p.server, buf, &n);
        if (rv == KIV_EOF) {
            n = 1;
            rv = kiv_socket_send(p.server, "x", &n);
            Sleep(10);
        }
    }
    if (rv == KIV_SUCCESS || rv == KIV_EOF) {
        GTEST_SKIP() << "the system never reported the reset here";
    }
    EXPECT_TRUE(KIV_STATUS_IS_ECONNRESET(rv) || KIV_STATUS_IS_ECONNABORTED(rv)) << rv;
    EXPECT_FALSE(KIV_STATUS_IS_ECONNREFUSED(rv));
}

}  // namespace
