// What each socket state looks like, one table for the four waits (the
// "select", "poll" and "iocp" pollsets and the one-shot kiv_poll): the same state
// gives the same events whichever waits on it (kiv_poll.h describes them).
// A hang-up is readable where reading was asked, so that a loop that tests
// only KIV_POLLIN reads the end and stops instead of spinning.
#include <functional>
#include <string>
#include <thread>

#include "sockets.h"

namespace {

using poll_test::socket_fd;

enum class Wait { select_set, poll_set, iocp_set, one_shot };

const char *wait_name(Wait w) {
    switch (w) {
        case Wait::select_set: return "select";
        case Wait::poll_set: return "poll";
        case Wait::iocp_set: return "iocp";
        case Wait::one_shot: return "kiv_poll";
    }
    return "?";
}

std::string events_text(int e) {
    if (e == 0) {
        return "nothing";
    }
    std::string t;
    const struct {
        int bit;
        const char *name;
    } bits[] = {{KIV_POLLIN, "IN"},   {KIV_POLLPRI, "PRI"}, {KIV_POLLOUT, "OUT"},
                {KIV_POLLERR, "ERR"}, {KIV_POLLHUP, "HUP"}, {KIV_POLLNVAL, "NVAL"}};
    for (const auto &b : bits) {
        if (e & b.bit) {
            t += t.empty() ? b.name : std::string("|") + b.name;
        }
    }
    return t;
}

// Waits (bounded) until the native socket is readable or, with except,
// has an exceptional condition: the state a case sets up has arrived.
void settle(SOCKET s, bool except) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{5, 0};
    select(0, except ? nullptr : &set, nullptr, except ? &set : nullptr, &tv);
}

void reset_on_close(kiv_socket_t *s) {
    linger l{1, 0};
    setsockopt(s->os_sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof(l));
}

SOCKET loopback_listener(sockaddr_in *addr, bool listening) {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(*addr);
    bind(l, reinterpret_cast<sockaddr *>(addr), sizeof(*addr));
    getsockname(l, reinterpret_cast<sockaddr *>(addr), &len);
    if (listening) {
        listen(l, 4);
    }
    return l;
}

struct State {
    const char *name;
    // Makes the state in pool and returns the socket to wait on.
    std::function<kiv_socket_t *(kiv_pool_t *)> make;
    int for_in, for_out, for_both;  // the events when asked for KIV_POLLIN, KIV_POLLOUT, both
    bool same_only = false;         // the system decides the events: only that all waits agree
    bool connect_failure = false;
};

// Short names for the table (IN and OUT are macros of the system headers).
constexpr int in = KIV_POLLIN;
constexpr int out = KIV_POLLOUT;
constexpr int hup = KIV_POLLHUP;
constexpr int err = KIV_POLLERR;

std::vector<State> states() {
    using poll_test::send_bytes;
    using poll_test::tcp_pair;
    return {
        {"connected, nothing arrived", [](kiv_pool_t *p) { return tcp_pair(p).a; }, 0, out, out},
        {"data to read",
         [](kiv_pool_t *p) {
             auto s = tcp_pair(p);
             send_bytes(s.b, "xy");
             settle(s.a->os_sock, false);
             return s.a;
         },
         in, out, in | out},
        {"data, then the peer shut down its sending side",
         [](kiv_pool_t *p) {
             auto s = tcp_pair(p);
             send_bytes(s.b, "xy");
             shutdown(s.b->os_sock, SD_SEND);
             settle(s.a->os_sock, false);
             return s.a;
         },
         in, out, in | out},
        {"the peer shut down its sending side, nothing left",
         [](kiv_pool_t *p) {
             auto s = tcp_pair(p);
             shutdown(s.b->os_sock, SD_SEND);
             settle(s.a->os_sock, false);
             return s.a;
         },
         in | hup, out, in | out | hup},
        {"the peer closed, nothing left",
         [](kiv_pool_t *p) {
             auto s = tcp_pair(p);
             kiv_socket_close(s.b);
             settle(s.a->os_sock, false);
             return s.a;
         },
         in | hup, out, in | out | hup},
        {"the end was read already",
         [](kiv_pool_t *p) {
             auto s = tcp_pair(p);
             kiv_socket_close(s.b);
             settle(s.a->os_sock, false);
             char c;
             kiv_size_t n = 1;
             EXPECT_KIV_STATUS(KIV_EOF, kiv_socket_recv(s.a, &c, &n));
             return s.a;
         },
         in | hup, out, in | out | hup},
        {"data, then the peer closed",
         [](kiv_pool_t *p) {
             auto s = tcp_pair(p);
             send_bytes(s.b, "xy");
             kiv_socket_close(s.b);
             settle(s.a->os_sock, false);
             return s.a;
         },
         in, out, in | out},
        {"the peer reset the connection",
         [](kiv_pool_t *p) {
             auto s = tcp_pair(p);
             reset_on_close(s.b);
             kiv_socket_close(s.b);
             settle(s.a->os_sock, false);
             return s.a;
         },
         in | hup, out, in | out | hup},
        // Whether unread data survives a reset is the system's choice
        // (Windows drops it, Wine keeps it); the waits must agree.
        {"data, then the peer reset the connection",
         [](kiv_pool_t *p) {
             auto s = tcp_pair(p);
             send_bytes(s.b, "xy");
             settle(s.a->os_sock, false);
             reset_on_close(s.b);
             kiv_socket_close(s.b);
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             return s.a;
         },
         in, out, in | out, true},
        {"a connect that was refused",
         [](kiv_pool_t *p) {
             sockaddr_in addr;
             SOCKET closed = loopback_listener(&addr, false);  // bound, not listening
             SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             u_long on = 1;
             ioctlsocket(c, FIONBIO, &on);
             connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
             settle(c, true);
             closesocket(closed);
             return poll_test::adopt(c, SOCK_STREAM, p);
         },
         err, err, err, false, true},
        {"a listener with a connection waiting",
         [](kiv_pool_t *p) {
             sockaddr_in addr;
             SOCKET l = loopback_listener(&addr, true);
             SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
             connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
             poll_test::adopt(c, SOCK_STREAM, p);
             settle(l, false);
             return poll_test::adopt(l, SOCK_STREAM, p);
         },
         in, 0, in},
        {"an idle listener",
         [](kiv_pool_t *p) {
             sockaddr_in addr;
             return poll_test::adopt(loopback_listener(&addr, true), SOCK_STREAM, p);
         },
         0, 0, 0},
        {"a datagram of no bytes",
         [](kiv_pool_t *p) {
             kiv_socket_t *u = poll_test::idle_udp(p);
             sockaddr_in addr{};
             int len = sizeof(addr);
             getsockname(u->os_sock, reinterpret_cast<sockaddr *>(&addr), &len);
             SOCKET v = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
             sendto(v, "", 0, 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
             closesocket(v);
             settle(u->os_sock, false);
             return u;
         },
         in, out, in | out},
    };
}

class HangUp : public kiv_test::PoolTest {
protected:
    // The events one wait reports for s asked for requested; -1 when the
    // wait cannot be had, and *rv gets its status.
    int events(Wait w, kiv_socket_t *s, kiv_int16_t requested, bool expect_some, kiv_status_t *rv) {
        const kiv_interval_time_t timeout = expect_some ? 5000000 : 0;
        kiv_pollfd_t fd = socket_fd(s, requested, nullptr, pool);
        if (w == Wait::one_shot) {
            kiv_int32_t n = -1;
            *rv = kiv_poll(&fd, 1, &n, timeout);
            return *rv == KIV_SUCCESS ? fd.returned : 0;
        }
        kiv_pollset_t *set = nullptr;
        *rv = kiv_pollset_create_ex(&set, 1, pool, KIV_POLLSET_NODEFAULT,
                                    w == Wait::select_set ? KIV_POLLSET_SELECT
                                    : w == Wait::poll_set ? KIV_POLLSET_POLL
                                                          : KIV_POLLSET_IOCP);
        if (*rv != KIV_SUCCESS) {
            return -1;
        }
        EXPECT_KIV_OK(kiv_pollset_add(set, &fd));
        kiv_int32_t n = -1;
        const kiv_pollfd_t *results = nullptr;
        *rv = kiv_pollset_poll(set, timeout, &n, &results);
        const int got = *rv == KIV_SUCCESS && n == 1 ? results[0].returned : 0;
        kiv_pollset_destroy(set);
        return got;
    }
};

TEST_F(HangUp, EveryWaitReportsTheSameEventsForTheSameState) {
    const struct {
        kiv_int16_t requested;
        const char *name;
    } requests[] = {{KIV_POLLIN, "IN"}, {KIV_POLLOUT, "OUT"}, {KIV_POLLIN | KIV_POLLOUT, "IN|OUT"}};
    std::string skipped;
    for (const State &state : states()) {
        for (int r = 0; r < 3; ++r) {
            const int expected = r == 0 ? state.for_in : r == 1 ? state.for_out : state.for_both;
            int first = -2;
            for (Wait w : {Wait::select_set, Wait::poll_set, Wait::iocp_set, Wait::one_shot}) {
                SCOPED_TRACE(std::string(state.name) + ", asked " + requests[r].name + ", " + wait_name(w));
                // A fresh state for each wait: a wait may not change it,
                // but a reset or an end once read must not carry over.
                kiv_pool_t *sub = nullptr;
                ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
                kiv_socket_t *s = state.make(sub);
                ASSERT_NE(s, nullptr);
                kiv_status_t rv = KIV_SUCCESS;
                const int got = events(w, s, requests[r].requested, expected != 0 || state.same_only, &rv);
                kiv_pool_destroy(sub);
                if (got == -1) {
                    skipped += std::string(wait_name(w)) + " cannot be made here; ";
                    continue;
                }
                if (state.connect_failure && w == Wait::poll_set && rv == KIV_TIMEUP) {
                    skipped += "WSAPoll does not report a failed connect here (older Windows does not); ";
                    continue;
                }
                if (state.same_only) {
                    EXPECT_TRUE(got & KIV_POLLIN || !(requests[r].requested & KIV_POLLIN))
                        << events_text(got);
                    if (first == -2) {
                        first = got;
                    }
                    EXPECT_EQ(events_text(got), events_text(first));
                    continue;
                }
                EXPECT_EQ(events_text(got), events_text(expected));
                EXPECT_EQ(rv, expected == 0 ? KIV_TIMEUP : KIV_SUCCESS);
            }
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

// The trap this guards against: a relay that tests only KIV_POLLIN sees a
// hung-up peer as readable, reads the end and stops, with either provider.
TEST_F(HangUp, ALoopThatTestsOnlyReadingEnds) {
    for (kiv_pollset_method_e method : {KIV_POLLSET_SELECT, KIV_POLLSET_POLL, KIV_POLLSET_IOCP}) {
        kiv_pollset_t *set = nullptr;
        if (kiv_pollset_create_ex(&set, 1, pool, KIV_POLLSET_NODEFAULT, method) != KIV_SUCCESS) {
            continue;
        }
        SCOPED_TRACE(kiv_pollset_method_name(set));
        poll_test::Pair p = poll_test::tcp_pair(pool);
        kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLIN, nullptr, pool);
        ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
        poll_test::send_bytes(p.b, "last words");
        kiv_socket_close(p.b);
        std::string got;
        bool ended = false;
        for (int round = 0; round < 100 && !ended; ++round) {
            kiv_int32_t n = 0;
            const kiv_pollfd_t *results = nullptr;
            ASSERT_KIV_OK(kiv_pollset_poll(set, 5000000, &n, &results));
            ASSERT_EQ(n, 1);
            ASSERT_TRUE(results[0].returned & KIV_POLLIN) << events_text(results[0].returned);
            char buf[64];
            kiv_size_t len = sizeof(buf);
            const kiv_status_t rv = kiv_socket_recv(p.a, buf, &len);
            got.append(buf, len);
            ended = rv == KIV_EOF;
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(got, "last words");
        kiv_pollset_destroy(set);
    }
}

}  // namespace
