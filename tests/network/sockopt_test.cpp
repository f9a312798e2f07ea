// Options and the three timeout regimes over loopback: what the option word
// records against what the socket really does, bounded receives and
// connects that really return in time, the end-of-input and mark tests.
#include <winsock2.h>

#include <windows.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "kiv_test.h"
#include "loopback.h"
#include "network/socket_internal.h"

namespace {

using kiv_test::Pair;

int real_int_option(kiv_socket_t *s, int level, int name) {
    int value = 0;  // BOOL options fill one byte under Wine
    int len = sizeof value;
    EXPECT_EQ(getsockopt(s->os_sock, level, name, reinterpret_cast<char *>(&value), &len), 0);
    return value;
}

// What the socket really does with a receive on an idle connection: a
// non-blocking socket refuses at once, a blocking one waits (bounded here
// by a receive time-out set behind the library's back, then put back).
enum class Mode { NonBlocking, Blocking, Other };
Mode real_mode(kiv_socket_t *s) {
    const DWORD probe = 100;
    setsockopt(s->os_sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&probe), sizeof probe);
    char byte;
    const int rc = recv(s->os_sock, &byte, 1, 0);
    const int err = WSAGetLastError();
    const DWORD back = s->timeout > 0 ? static_cast<DWORD>(s->timeout_ms) : 0;
    setsockopt(s->os_sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&back), sizeof back);
    if (rc == SOCKET_ERROR && err == WSAEWOULDBLOCK) {
        return Mode::NonBlocking;
    }
    if (rc == SOCKET_ERROR && err == WSAETIMEDOUT) {
        return Mode::Blocking;
    }
    return Mode::Other;
}

class SockoptTest : public kiv_test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    }
    kiv_int32_t get(kiv_socket_t *s, kiv_int32_t opt) {
        kiv_int32_t on = -1;
        EXPECT_KIV_OK(kiv_socket_opt_get(s, opt, &on));
        return on;
    }
    Pair p;
};

TEST_F(SockoptTest, AlreadySetMakesNoCall) {
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_KEEPALIVE, 1));
    EXPECT_NE(real_int_option(p.client, SOL_SOCKET, SO_KEEPALIVE) & 0xff, 0);
    // Turned off behind the library's back: a second request for 1 is
    // answered from the option word alone ...
    const int off = 0;
    ASSERT_EQ(setsockopt(p.client->os_sock, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&off),
                         sizeof off),
              0);
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_KEEPALIVE, 1));
    EXPECT_EQ(real_int_option(p.client, SOL_SOCKET, SO_KEEPALIVE) & 0xff, 0);
    // ... while 2 is never "already set": it makes the call.
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_KEEPALIVE, 2));
    EXPECT_NE(real_int_option(p.client, SOL_SOCKET, SO_KEEPALIVE) & 0xff, 0);
    EXPECT_EQ(get(p.client, KIV_SO_KEEPALIVE), 1);
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_KEEPALIVE, 0));
    EXPECT_EQ(get(p.client, KIV_SO_KEEPALIVE), 0);
}

TEST_F(SockoptTest, BooleanAndValueOptions) {
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_TCP_NODELAY, 1));
    EXPECT_NE(real_int_option(p.client, IPPROTO_TCP, TCP_NODELAY) & 0xff, 0);
    EXPECT_EQ(get(p.client, KIV_TCP_NODELAY), 1);
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_SNDBUF, 32768));
    EXPECT_GE(real_int_option(p.client, SOL_SOCKET, SO_SNDBUF), 32768);
    EXPECT_EQ(get(p.client, KIV_SO_SNDBUF), 0);  // value options keep no bit
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_RCVBUF, 65536));
    EXPECT_EQ(get(p.client, KIV_SO_RCVBUF), 0);
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_DEBUG, 0));
    kiv_socket_t *udp = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&udp, KIV_INET, KIV_SOCK_DGRAM, KIV_PROTO_UDP, pool));
    ASSERT_KIV_OK(kiv_socket_opt_set(udp, KIV_SO_BROADCAST, 1));
    EXPECT_NE(real_int_option(udp, SOL_SOCKET, SO_BROADCAST) & 0xff, 0);
    ASSERT_KIV_OK(kiv_socket_opt_set(udp, KIV_SO_REUSEADDR, 1));
    EXPECT_EQ(get(udp, KIV_SO_REUSEADDR), 1);

    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_socket_opt_set(p.client, 0x20, 1));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_socket_opt_set(p.client, KIV_SO_DISCONNECTED, 1));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_socket_opt_set(p.client, KIV_TCP_DEFER_ACCEPT, 1));
    EXPECT_EQ(get(p.client, KIV_SO_DISCONNECTED), 0);
}

TEST_F(SockoptTest, V6OnlyIsSetEveryTime) {
    kiv_socket_t *s = nullptr;
    const kiv_status_t rv = kiv_socket_create(&s, KIV_INET6, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool);
    if (rv != KIV_SUCCESS) {
        GTEST_SKIP() << "no IPv6 sockets: " << kiv_test::describe(rv);
    }
    ASSERT_KIV_OK(kiv_socket_opt_set(s, KIV_IPV6_V6ONLY, 0));
    EXPECT_EQ(real_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY) & 0xff, 0);
    ASSERT_KIV_OK(kiv_socket_opt_set(s, KIV_IPV6_V6ONLY, 1));
    EXPECT_NE(real_int_option(s, IPPROTO_IPV6, IPV6_V6ONLY) & 0xff, 0);
    EXPECT_EQ(get(s, KIV_IPV6_V6ONLY), 1);
}

TEST_F(SockoptTest, LingerIsNotCutTo16Bits) {
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_LINGER, 0x10000));
    linger li{};
    int len = sizeof li;
    ASSERT_EQ(getsockopt(p.client->os_sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&li), &len), 0);
    EXPECT_NE(li.l_onoff, 0);
    EXPECT_EQ(li.l_linger, KIV_MAX_SECS_TO_LINGER);
    EXPECT_EQ(get(p.client, KIV_SO_LINGER), 1);
    // Off again before the test closes it: linger with unread data would
    // hold the close for its whole time.
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_LINGER, 0));
}

TEST_F(SockoptTest, NonblockBitFollowsTheRealMode) {
    // The timeout makes the socket non-blocking; the bit says so, and
    // clearing the bit really makes it block again.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 0));
    EXPECT_EQ(get(p.server, KIV_SO_NONBLOCK), 1);
    EXPECT_EQ(real_mode(p.server), Mode::NonBlocking);
    ASSERT_KIV_OK(kiv_socket_opt_set(p.server, KIV_SO_NONBLOCK, 0));
    EXPECT_EQ(real_mode(p.server), Mode::Blocking);

    // The bit on a socket without limit: non-blocking, the timeout still
    // reads -1; a later positive timeout makes it block and clears the bit.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, -1));
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_NONBLOCK, 1));
    EXPECT_EQ(real_mode(p.client), Mode::NonBlocking);
    kiv_interval_time_t t = 0;
    ASSERT_KIV_OK(kiv_socket_timeout_get(p.client, &t));
    EXPECT_EQ(t, -1);
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 3000000));
    EXPECT_EQ(get(p.client, KIV_SO_NONBLOCK), 0);
    EXPECT_EQ(real_mode(p.client), Mode::Blocking);

    // A negative timeout after the bit: blocking, and the bit says so, so
    // setting the bit again is not skipped.
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_NONBLOCK, 1));
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, -1));
    EXPECT_EQ(get(p.client, KIV_SO_NONBLOCK), 0);
    EXPECT_EQ(real_mode(p.client), Mode::Blocking);
    ASSERT_KIV_OK(kiv_socket_opt_set(p.client, KIV_SO_NONBLOCK, 1));
    EXPECT_EQ(real_mode(p.client), Mode::NonBlocking);
}

TEST_F(SockoptTest, ThreeTimeoutRegimes) {
    char buf[8];
    // Non-blocking: refused at once.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 0));
    kiv_size_t n = sizeof buf;
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAEWOULDBLOCK), kiv_socket_recv(p.server, buf, &n));
    EXPECT_TRUE(KIV_STATUS_IS_EAGAIN(KIV_FROM_OS_ERROR(WSAEWOULDBLOCK)));

    // Bounded: not shorter than asked, and back well within a few seconds.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 300000));
    EXPECT_EQ(p.server->timeout_ms, 300);
    ULONGLONG start = GetTickCount64();
    n = sizeof buf;
    const kiv_status_t rv = kiv_socket_recv(p.server, buf, &n);
    ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAETIMEDOUT), rv);
    EXPECT_TRUE(KIV_STATUS_IS_TIMEUP(rv));
    EXPECT_GE(elapsed, 250u);  // the tick counter is coarse
    EXPECT_LT(elapsed, 5000u);

    // Below a millisecond still has a limit (0 would mean none).
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 999));
    EXPECT_EQ(p.server->timeout_ms, 1);
    start = GetTickCount64();
    n = sizeof buf;
    EXPECT_TRUE(KIV_STATUS_IS_TIMEUP(kiv_socket_recv(p.server, buf, &n)));
    EXPECT_LT(GetTickCount64() - start, 5000u);
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 1500));
    EXPECT_EQ(p.server->timeout_ms, 1);

    // Huge values are clamped to what the 32-bit field holds.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, kiv_interval_time_t(1) << 50));
    EXPECT_EQ(p.server->timeout_ms, INT_MAX);

    // Without limit: data that comes later is waited for.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, -1));
    std::thread late([this] {
        Sleep(150);
        kiv_test::send_all(p.client, "late", 4);
    });
    kiv_size_t got = 0;
    EXPECT_KIV_OK(kiv_test::recv_all(p.server, buf, 4, &got));
    late.join();
    EXPECT_EQ(std::string(buf, got), "late");
}

TEST_F(SockoptTest, RefusedTimeoutIsReportedNotRecorded) {
    kiv_socket_t *s = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&s, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    ASSERT_KIV_OK(kiv_socket_close(s));
    const kiv_status_t rv = kiv_socket_timeout_set(s, 500000);
    EXPECT_NE(rv, KIV_SUCCESS);
    EXPECT_TRUE(rv >= KIV_OS_START_SYSERR) << kiv_test::describe(rv);
    kiv_interval_time_t t = 0;
    ASSERT_KIV_OK(kiv_socket_timeout_get(s, &t));
    EXPECT_EQ(t, -1);
    EXPECT_NE(kiv_socket_opt_set(s, KIV_SO_KEEPALIVE, 1), KIV_SUCCESS);
    EXPECT_EQ(get(s, KIV_SO_KEEPALIVE), 0);
}

TEST_F(SockoptTest, BoundedConnectReturnsInTime) {
    // A listener that never accepts, with its queue filled: further
    // connects are left unanswered and only the timeout ends them.
    kiv_socket_t *l = nullptr;
    kiv_sockaddr_t *where = nullptr;
    kiv_sockaddr_t *sa = kiv_test::numeric_addr("127.0.0.1", KIV_INET, 0, pool);
    ASSERT_KIV_OK(kiv_socket_create(&l, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
    ASSERT_KIV_OK(kiv_socket_bind(l, sa));
    ASSERT_KIV_OK(kiv_socket_listen(l, 1));
    ASSERT_KIV_OK(kiv_socket_addr_get(&where, KIV_LOCAL, l));
    bool timed_out = false;
    for (int i = 0; i < 32 && !timed_out; ++i) {
        kiv_socket_t *c = nullptr;
        ASSERT_KIV_OK(kiv_socket_create(&c, KIV_INET, KIV_SOCK_STREAM, KIV_PROTO_TCP, pool));
        ASSERT_KIV_OK(kiv_socket_timeout_set(c, 300000));
        const ULONGLONG start = GetTickCount64();
        const kiv_status_t rv = kiv_socket_connect(c, where);
        const ULONGLONG elapsed = GetTickCount64() - start;
        EXPECT_LT(elapsed, 5000u);
        if (rv == KIV_FROM_OS_ERROR(WSAETIMEDOUT)) {
            timed_out = true;
            EXPECT_GE(elapsed, 250u);
            // Back in its recorded mode: blocking.
            EXPECT_EQ(get(c, KIV_SO_NONBLOCK), 0);
        } else if (rv != KIV_SUCCESS) {
            GTEST_SKIP() << "the full queue refuses instead of dropping: " << kiv_test::describe(rv);
        }
    }
    if (!timed_out) {
        GTEST_SKIP() << "this system answers every connect to a full queue";
    }
}

TEST_F(SockoptTest, AtReadEof) {
    int eof = -1;
    ASSERT_KIV_OK(kiv_socket_atreadeof(p.server, &eof));
    EXPECT_EQ(eof, 0);  // idle and open
    ASSERT_KIV_OK(kiv_test::send_all(p.client, "data", 4));
    // Wait (bounded) until the data is there, then ask.
    for (int i = 0; i < 200; ++i) {
        u_long avail = 0;
        ioctlsocket(p.server->os_sock, FIONREAD, &avail);
        if (avail >= 4) {
            break;
        }
        Sleep(5);
    }
    ASSERT_KIV_OK(kiv_socket_atreadeof(p.server, &eof));
    EXPECT_EQ(eof, 0);
    char buf[8];
    kiv_size_t got = 0;
    ASSERT_KIV_OK(kiv_test::recv_all(p.server, buf, 4, &got));  // still all there
    EXPECT_EQ(std::string(buf, 4), "data");
    ASSERT_KIV_OK(kiv_socket_close(p.client));
    for (int i = 0; i < 200; ++i) {
        ASSERT_KIV_OK(kiv_socket_atreadeof(p.server, &eof));
        if (eof == 1) {
            break;
        }
        Sleep(5);
    }
    EXPECT_EQ(eof, 1);
}

TEST_F(SockoptTest, AtMark) {
    int mark = -1;
    ASSERT_KIV_OK(kiv_socket_atmark(p.server, &mark));
    EXPECT_EQ(mark, 1);  // no urgent data pending
}

TEST_F(SockoptTest, MulticastIsNotOffered) {
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_mcast_join(p.client, p.where, nullptr, nullptr));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_mcast_leave(p.client, p.where, nullptr, nullptr));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_mcast_hops(p.client, 4));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_mcast_loopback(p.client, 1));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_mcast_interface(p.client, nullptr));
}

}  // namespace
