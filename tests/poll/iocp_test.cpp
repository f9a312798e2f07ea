// The completion-port provider beyond the shared pollset table: thread-safe
// sets raced by several threads, pipes and a child's output beside sockets,
// poll-callback sets, many idle sockets, churn, closing while watched, the
// tie of a socket to its port, and the same events as "poll".
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "kiv_proc.h"
#include "poll/iocp_internal.h"
#include "sockets.h"

namespace {

using poll_test::Clock;
using poll_test::ms_since;
using poll_test::socket_fd;

class Iocp : public kiv_test::PoolTest {
protected:
    // KIV_POLLSET_NODEFAULT is added to whatever flags the caller passes, so that a provider that
    // cannot be made shows as an error instead of a set of another kind. The counters below make
    // sense only for a completion-port set.
    kiv_pollset_t *make(kiv_uint32_t size, kiv_uint32_t flags = 0) {
        kiv_pollset_t *set = nullptr;
        EXPECT_KIV_OK(
            kiv_pollset_create_ex(&set, size, pool, flags | KIV_POLLSET_NODEFAULT, KIV_POLLSET_IOCP));
        return set;
    }
    static const kiv::IocpCounters &counters(kiv_pollset_t *set) { return *kiv::iocp_counters(set->impl); }
    // Polls until the system has given back every request (cancellations
    // come back through the port, so the set must be polled to take them).
    static bool settles(kiv_pollset_t *set) {
        // Gives up after 200 short polls, so a request that never comes back fails the test
        // instead of hanging it. A watched idle socket keeps its request out, so callers remove
        // their descriptors first; otherwise the count could not reach zero. The status of each
        // poll is ignored, since only the counter matters here.
        for (int i = 0; i < 200 && counters(set).outstanding != 0; ++i) {
            kiv_int32_t n = 0;
            kiv_pollset_poll(set, 10000, &n, nullptr);
        }
        return counters(set).outstanding == 0;
    }
    // Copies the user data and events out of the set's own result array, so a test can compare
    // them after later polls. With no status pointer a timeout and a success without events look
    // alike, both an empty vector; tests that must tell them apart pass one.
    static std::vector<std::pair<void *, int>> poll(kiv_pollset_t *set, kiv_interval_time_t timeout,
                                                    kiv_status_t *status = nullptr) {
        kiv_int32_t n = 0;
        const kiv_pollfd_t *res = nullptr;
        const kiv_status_t rv = kiv_pollset_poll(set, timeout, &n, &res);
        if (status != nullptr) {
            *status = rv;
        }
        std::vector<std::pair<void *, int>> got;
        for (kiv_int32_t i = 0; i < n; ++i) {
            got.emplace_back(res[i].user_data, res[i].returned);
        }
        return got;
    }
};

// Only the addresses are used, as user data that says which descriptor a report belongs to; the
// values are never read.
int tag[8];

// Sockets of a pair that never wait, so that a spurious report shows as a
// receive that finds nothing.
void nonblocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

TEST_F(Iocp, TenThousandIdleAndOneActive) {
    // 10,000 idle sockets fit this machine, which gives one process at most
    // 19,810 (each socket holds a descriptor in the process and one in the
    // Wine server, 20,000 allowed each).
    constexpr int kIdle = 10000;
    // One place more than the idle sockets need, for the active one.
    kiv_pollset_t *set = make(kIdle + 1);
    // The idle sockets get a pool of their own, so that one clear closes them all while the set,
    // its descriptors' pool and the active pair live on.
    kiv_pool_t *idle_pool = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&idle_pool, pool));
    for (int i = 0; i < kIdle; ++i) {
        // Idle sockets carry null as user data, so a report of one of them in the rounds below
        // cannot pass for the active socket's &tag[0].
        kiv_pollfd_t fd = socket_fd(poll_test::idle_udp(idle_pool), KIV_POLLIN, nullptr, pool);
        ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    }
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t active = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &active));
    kiv_status_t rv = KIV_SUCCESS;
    // A poll that does not wait still sends the requests out, which is what the count two lines
    // down depends on: one request for each watched socket, 10,001 in all.
    EXPECT_TRUE(poll(set, 0, &rv).empty());
    EXPECT_KIV_STATUS(KIV_TIMEUP, rv);
    EXPECT_EQ(counters(set).outstanding, kIdle + 1);
    for (int round = 0; round < 20; ++round) {
        poll_test::send_bytes(p.b, "a");
        const auto got = poll(set, 5000000, &rv);
        ASSERT_KIV_OK(rv);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, &tag[0]);
        EXPECT_EQ(got[0].second, KIV_POLLIN);
        // The byte has to be taken before the next round: a socket with unread data is reported
        // again, and the empty poll after the loop would then find it.
        EXPECT_EQ(poll_test::recv_some(p.a), "a");
    }
    EXPECT_TRUE(poll(set, 0, &rv).empty());
    // Destroying the idle sockets' pool closes them while they are watched:
    // each is reported as no longer valid until it is removed.
    kiv_pool_clear(idle_pool);
    const auto closed = poll(set, 5000000, &rv);
    ASSERT_KIV_OK(rv);
    // Exactly the 10,000 idle ones: the active socket is still watched, but it is open and has
    // nothing to read, so it must not be among them.
    EXPECT_EQ(closed.size(), static_cast<size_t>(kIdle));
    for (const auto &c : closed) {
        ASSERT_EQ(c.second, KIV_POLLNVAL);
    }
    ASSERT_KIV_OK(kiv_pollset_destroy(set));
    // There is no settles() call before this, and the active socket was still watched: the destroy
    // itself must have taken every request back before it returned.
    EXPECT_EQ(counters(set).outstanding, 0);
}

TEST_F(Iocp, ChurnWhilePolling) {
    kiv_pollset_t *set = make(64);
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t active = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &active));
    std::vector<kiv_socket_t *> idle;
    for (int i = 0; i < 32; ++i) {
        idle.push_back(poll_test::idle_udp(pool));
    }
    // A fixed seed gives the same sequence of adds and removes on each run, so a failure can be
    // repeated.
    std::mt19937 rng(12345);
    // Mirrors which idle sockets the set holds, so that each step is a valid one: add only what is
    // out, remove only what is in.
    std::vector<bool> in(idle.size(), false);
    kiv_status_t rv = KIV_SUCCESS;
    for (int round = 0; round < 300; ++round) {
        // A few adds and removes, then one event on the active socket.
        for (int k = 0; k < 4; ++k) {
            const size_t i = rng() % idle.size();
            // The record is new each time and gone at the end of the step, so a remove must find
            // its entry by the socket. The cleanup after the rounds leans on this further: it
            // passes null user data where the add passed &tag[1].
            kiv_pollfd_t fd = socket_fd(idle[i], KIV_POLLIN, &tag[1], pool);
            if (in[i]) {
                ASSERT_KIV_OK(kiv_pollset_remove(set, &fd));
            } else {
                ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
            }
            in[i] = !in[i];
        }
        // Rounds 0, 3, 6 and so on, 100 of the 300, send nothing, and show that adding and
        // removing idle sockets does not itself cause a report. The other 200 send one byte and
        // expect just the active socket.
        if (round % 3 == 0) {
            EXPECT_TRUE(poll(set, 0, &rv).empty());
            continue;
        }
        poll_test::send_bytes(p.b, "c");
        const auto got = poll(set, 5000000, &rv);
        ASSERT_KIV_OK(rv);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, &tag[0]);
        EXPECT_EQ(poll_test::recv_some(p.a), "c");
    }
    for (size_t i = 0; i < idle.size(); ++i) {
        if (in[i]) {
            kiv_pollfd_t fd = socket_fd(idle[i], KIV_POLLIN, nullptr, pool);
            ASSERT_KIV_OK(kiv_pollset_remove(set, &fd));
        }
    }
    ASSERT_KIV_OK(kiv_pollset_remove(set, &active));
    EXPECT_EQ(set->count, 0u);
    // Every cancelled request comes back; the ties stay remembered, no more
    // of them than the set holds.
    EXPECT_TRUE(settles(set));
    // The rounds flip membership 1,200 times, but only 33 different sockets are involved. If each
    // add left a new tie behind instead of finding the old one, the count would pass 64.
    EXPECT_LE(counters(set).bindings, 64);
}

TEST_F(Iocp, RemovedDescriptorsPoolDestroyedAtOnce) {
    // Eight places serve 20 rounds, so each remove has to give its place back even while the
    // system still holds the old request.
    kiv_pollset_t *set = make(8);
    for (int round = 0; round < 20; ++round) {
        kiv_pool_t *sub = nullptr;
        ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
        poll_test::Pair p = poll_test::tcp_pair(sub);
        kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLIN, &tag[0], sub);
        ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
        // The first poll turns the request on; the second one finds data.
        EXPECT_TRUE(poll(set, 0).empty());
        // Odd rounds make the socket readable first, so its request may already have completed
        // when the remove comes; even rounds leave it pending, to be cancelled. Both ways must end
        // with nothing reported.
        if (round % 2 == 1) {
            poll_test::send_bytes(p.b, "d");
        }
        ASSERT_KIV_OK(kiv_pollset_remove(set, &fd));
        // The socket's memory goes while its request may still be with the system, as nothing has
        // waited for the cancellation yet. Whatever the request writes to must therefore not live
        // in this pool.
        kiv_pool_destroy(sub);
        // Nothing of the removed socket is reported, nothing of its memory
        // is touched (the pool's memory goes back to the allocator). The
        // set is empty: a poll without time returns at once.
        kiv_status_t rv = KIV_TIMEUP;
        EXPECT_TRUE(poll(set, 0, &rv).empty());
        EXPECT_KIV_OK(rv);
        // With time to wait, an empty set does wait and then times out, unlike the poll without
        // time just above, which succeeds with no events. This wait also gives late completions of
        // the removed socket a chance to show up.
        EXPECT_TRUE(poll(set, 10000, &rv).empty());
        EXPECT_KIV_STATUS(KIV_TIMEUP, rv);
    }
    EXPECT_TRUE(settles(set));
}

TEST_F(Iocp, ClosedWhileWatchedIsReportedUntilRemoved) {
    kiv_pollset_t *set = make(8);
    poll_test::Pair p = poll_test::tcp_pair(pool);
    poll_test::Pair q = poll_test::tcp_pair(pool);
    kiv_pollfd_t armed = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    kiv_pollfd_t unarmed = socket_fd(q.a, KIV_POLLIN | KIV_POLLOUT, &tag[1], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &armed));
    EXPECT_TRUE(poll(set, 0).empty());  // its request is out now
    // Added after the poll, so no request has gone out for this one when it is closed. The two
    // sockets thus cover both ways of learning of a close: with a request pending and with none.
    ASSERT_KIV_OK(kiv_pollset_add(set, &unarmed));
    ASSERT_KIV_OK(kiv_socket_close(p.a));
    ASSERT_KIV_OK(kiv_socket_close(q.a));
    // Polled three times because the report must persist: a closed socket is not told once and
    // then forgotten, but stays reported until the caller removes it.
    for (int i = 0; i < 3; ++i) {
        kiv_status_t rv = KIV_SUCCESS;
        const auto got = poll(set, 5000000, &rv);
        ASSERT_KIV_OK(rv);
        // Compared as a set because the order in which the two sockets are reported is not part of
        // what is tested.
        const std::set<std::pair<void *, int>> seen(got.begin(), got.end());
        EXPECT_EQ(seen, (std::set<std::pair<void *, int>>{{&tag[0], KIV_POLLNVAL}, {&tag[1], KIV_POLLNVAL}}));
    }
    // The sockets are closed by now, so a remove must find its entry without needing an open
    // native handle.
    ASSERT_KIV_OK(kiv_pollset_remove(set, &armed));
    ASSERT_KIV_OK(kiv_pollset_remove(set, &unarmed));
    EXPECT_TRUE(poll(set, 0).empty());
    EXPECT_TRUE(settles(set));
}

TEST_F(Iocp, RemovedAndAddedAgainKeepsItsTie) {
    kiv_pollset_t *set = make(4);
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    for (int round = 0; round < 10; ++round) {
        ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
        EXPECT_TRUE(poll(set, 0).empty());  // the request goes out through the tie
        poll_test::send_bytes(p.b, "t");
        kiv_status_t rv = KIV_SUCCESS;
        const auto got = poll(set, 5000000, &rv);
        ASSERT_KIV_OK(rv);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].second, KIV_POLLIN);
        EXPECT_EQ(poll_test::recv_some(p.a), "t");
        ASSERT_KIV_OK(kiv_pollset_remove(set, &fd));
        // Windows lets a handle be associated with one completion port only, for as long as it is
        // open, so the tie cannot be undone by a remove. Each later add must find the remembered
        // one: after ten rounds the count is still 1, not 10.
        EXPECT_EQ(counters(set).bindings, 1);
    }
}

TEST_F(Iocp, ASocketTiedToAnotherSetIsStillWatched) {
    kiv_pollset_t *first = make(4);
    kiv_pollset_t *second = make(4);
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(first, &fd));
    EXPECT_TRUE(poll(first, 0).empty());  // tied to the first set's port
    ASSERT_KIV_OK(kiv_pollset_remove(first, &fd));
    // Removing the socket from the first set does not free it from that set's port, and a second
    // association would be refused by the system. The second set has to watch it without a tie of
    // its own, hence the count of 0 below.
    ASSERT_KIV_OK(kiv_pollset_add(second, &fd));
    EXPECT_TRUE(poll(second, 0).empty());
    EXPECT_EQ(counters(second).bindings, 0);  // watched through the driver
    poll_test::send_bytes(p.b, "s");
    kiv_status_t rv = KIV_SUCCESS;
    const auto got = poll(second, 5000000, &rv);
    ASSERT_KIV_OK(rv);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, KIV_POLLIN);
}

TEST_F(Iocp, WritableAgainWhenThePeerReads) {
    kiv_pollset_t *set = make(4);
    poll_test::Pair p = poll_test::tcp_pair(pool);
    nonblocking(p.b->os_sock);
    // Fill the connection until a send would wait.
    const std::string chunk(65536, 'w');
    size_t queued = 0;
    // Capped at 10,000 chunks of 65,536 bytes, about 655 MB, so the loop ends even if the system
    // keeps accepting data.
    for (int i = 0; i < 10000; ++i) {
        const int n = send(p.b->os_sock, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (n == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            break;
        }
        // A non-blocking send may take part of a chunk, so what was really accepted is added up;
        // the reader needs the exact total to know when to stop.
        queued += static_cast<size_t>(n);
    }
    kiv_pollfd_t fd = socket_fd(p.b, KIV_POLLOUT, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    kiv_status_t rv = KIV_SUCCESS;
    // The wait has to run out: a full connection is not writable. Without this check the later
    // report could come from a socket that had room all along.
    EXPECT_TRUE(poll(set, 100000, &rv).empty());
    EXPECT_KIV_STATUS(KIV_TIMEUP, rv);
    // The reader drains it in another thread; the writer is woken.
    std::thread reader([&] {
        std::vector<char> buf(65536);
        size_t got = 0;
        const auto start = Clock::now();
        // Stops at the exact number of queued bytes. The writer stays open and sends no more, so
        // one receive beyond that would block and the join would hang. The deadline is only looked
        // at between receives.
        while (got < queued && ms_since(start) < 20000) {
            const int n = recv(p.a->os_sock, buf.data(), static_cast<int>(buf.size()), 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    });
    const auto got = poll(set, 20000000, &rv);
    // Joined before any assertion that can leave the test: destroying a std::thread that is still
    // joinable ends the program, and the thread uses locals of this function by reference.
    reader.join();
    ASSERT_KIV_OK(rv);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, KIV_POLLOUT);
}

TEST_F(Iocp, AWriterWaitsForRoomAfterThePeerShutItsSide) {
    // The peer has shut its sending side and reads nothing yet: a
    // descriptor waiting to write (and not to read) waits for room, not
    // told again and again of a hang-up its writes will show.
    kiv_pollset_t *set = make(4);
    poll_test::Pair p = poll_test::tcp_pair(pool);
    // Here the watched end p.a is the one that fills the connection, and p.b is the one that shuts
    // its sending side and later reads.
    nonblocking(p.a->os_sock);
    const std::string chunk(65536, 'w');
    size_t queued = 0;
    for (int i = 0; i < 10000; ++i) {
        const int n = send(p.a->os_sock, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (n == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            break;
        }
        queued += static_cast<size_t>(n);
    }
    ASSERT_EQ(shutdown(p.b->os_sock, SD_SEND), 0);
    // Gives the peer's end of input time to arrive before the descriptor is added, so that the
    // first poll really meets a socket with both conditions: no room to write, and a peer that has
    // finished sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLOUT, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    kiv_status_t rv = KIV_SUCCESS;
    // A hang-up reported here would make the poll return at once, and a loop waiting only to write
    // would spin without being able to send anything.
    EXPECT_TRUE(poll(set, 200000, &rv).empty());
    EXPECT_KIV_STATUS(KIV_TIMEUP, rv);
    std::thread reader([&] {
        std::vector<char> buf(65536);
        size_t got = 0;
        const auto start = Clock::now();
        while (got < queued && ms_since(start) < 20000) {
            // The peer shut only its sending side, so it can still receive, and its reading is
            // what makes room for the writer.
            const int n = recv(p.b->os_sock, buf.data(), static_cast<int>(buf.size()), 0);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    });
    const auto got = poll(set, 20000000, &rv);
    reader.join();
    ASSERT_KIV_OK(rv);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, KIV_POLLOUT);
}

TEST_F(Iocp, ListeningSocketReportsEachConnection) {
    kiv_pollset_t *set = make(4);
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // The bind asked for port 0, which lets the system choose a free one; the address is read back
    // so that the connects below know where to go.
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    ASSERT_EQ(listen(l, 8), 0);
    kiv_socket_t *listener = poll_test::adopt(l, SOCK_STREAM, pool);
    kiv_pollfd_t fd = socket_fd(listener, KIV_POLLIN, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    for (int round = 0; round < 3; ++round) {
        // Shows that the accept of the round before cleared the listener's readiness, and sends a
        // request out before the next connection comes.
        EXPECT_TRUE(poll(set, 0).empty());
        SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // A connect to a listening loopback socket completes from the backlog without an accept,
        // so one thread can connect first, poll, and accept afterwards.
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        kiv_status_t rv = KIV_SUCCESS;
        const auto got = poll(set, 5000000, &rv);
        ASSERT_KIV_OK(rv);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].second, KIV_POLLIN);
        SOCKET a = accept(l, nullptr, nullptr);
        EXPECT_NE(a, INVALID_SOCKET);
        closesocket(a);
        closesocket(c);
    }
}

// The same socket states through "poll" and "iocp": the same events.
TEST_F(Iocp, SameEventsAsThePollProvider) {
    kiv_pollset_t *reference = nullptr;
    if (kiv_pollset_create_ex(&reference, 4, pool, KIV_POLLSET_NODEFAULT, KIV_POLLSET_POLL) != KIV_SUCCESS) {
        GTEST_SKIP() << "no WSAPoll here";
    }
    struct Case {
        const char *name;
        void (*make_state)(poll_test::Pair &p);
    };
    const Case cases[] = {
        {"idle", [](poll_test::Pair &) {}},
        {"data", [](poll_test::Pair &p) { poll_test::send_bytes(p.b, "x"); }},
        {"end of input", [](poll_test::Pair &p) { shutdown(p.b->os_sock, SD_SEND); }},
        {"data, then end of input",
         [](poll_test::Pair &p) {
             poll_test::send_bytes(p.b, "x");
             shutdown(p.b->os_sock, SD_SEND);
         }},
        {"reset",
         [](poll_test::Pair &p) {
             // Lingering switched on with a time of zero makes the close send a reset instead of
             // an orderly end of input.
             linger lg{1, 0};
             setsockopt(p.b->os_sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&lg), sizeof(lg));
             kiv_socket_close(p.b);
         }},
    };
    for (const Case &c : cases) {
        for (kiv_int16_t requested :
             {kiv_int16_t{KIV_POLLIN}, kiv_int16_t{KIV_POLLOUT}, kiv_int16_t{KIV_POLLIN | KIV_POLLOUT}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", requested " << requested);
            // A new pair and a new completion-port set for each of the 15 combinations, since a
            // reset or a shut side cannot be undone. The reference set is shared and has four
            // places, so its descriptor is removed at the end of each pass.
            poll_test::Pair p = poll_test::tcp_pair(pool);
            kiv_pollset_t *set = make(4);
            kiv_pollfd_t fd = socket_fd(p.a, requested, &tag[0], pool);
            ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
            ASSERT_KIV_OK(kiv_pollset_add(reference, &fd));
            // Both sets are polled while the pair is still idle, so the completion-port set has to
            // notice the change through a request that is already out, not by looking at the
            // socket for the first time afterwards.
            EXPECT_EQ(poll(set, 0), poll(reference, 0));  // before: the request goes out
            c.make_state(p);
            // Both sets are then polled without waiting, so the change must have arrived at p.a
            // beforehand; otherwise the two could see different moments and differ for no real
            // reason.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const auto want = poll(reference, 0);
            EXPECT_EQ(poll(set, 0), want);
            // Level-triggered: the same again.
            EXPECT_EQ(poll(set, 0), want);
            ASSERT_KIV_OK(kiv_pollset_remove(reference, &fd));
        }
    }
}

TEST_F(Iocp, ModifiedFromAnotherThreadWhileWaiting) {
    // The set must be thread-safe because the modify below comes from another thread while this
    // one is inside the poll.
    kiv_pollset_t *set = make(4, KIV_POLLSET_THREADSAFE);
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    EXPECT_TRUE(poll(set, 0).empty());  // waiting to read, with its request out
    // While the poll waits for reading, another thread asks for writing
    // instead: the wait sees it (the socket has room) and reports it.
    std::thread other([&] {
        // Leaves the main thread time to enter its wait, so that the modify has to reach a poll
        // that is already blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kiv_pollfd_t change = socket_fd(p.a, KIV_POLLOUT, &tag[1], pool);
        EXPECT_KIV_OK(kiv_pollset_modify(set, &change));
    });
    kiv_status_t rv = KIV_SUCCESS;
    const auto start = Clock::now();
    const auto got = poll(set, 20000000, &rv);
    other.join();
    ASSERT_KIV_OK(rv);
    // The poll is allowed to wait longer than this, so the limit shows that the modify woke it,
    // not that the change was noticed when the time ran out.
    EXPECT_LT(ms_since(start), 15000.0);
    ASSERT_EQ(got.size(), 1u);
    // The new tag shows that the modify replaced the user data as well as the requested events.
    EXPECT_EQ(got[0], (std::pair<void *, int>{&tag[1], KIV_POLLOUT}));
    // Back to reading: the request still out for it serves again.
    fd.requested = KIV_POLLIN;
    ASSERT_KIV_OK(kiv_pollset_modify(set, &fd));
    EXPECT_TRUE(poll(set, 0).empty());
    poll_test::send_bytes(p.b, "m");
    const auto again = poll(set, 5000000, &rv);
    ASSERT_KIV_OK(rv);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], (std::pair<void *, int>{&tag[0], KIV_POLLIN}));
}

// ---------------------------------------------------------------------------
// Pipes

kiv_pollfd_t pipe_fd(kiv_file_t *f, void *user_data, kiv_pool_t *pool) {
    // Asks for reading; a caller that wants something else changes requested before the add.
    kiv_pollfd_t fd{};
    fd.pool = pool;
    fd.desc_type = KIV_POLL_FILE;
    fd.requested = KIV_POLLIN;
    fd.desc.f = f;
    fd.user_data = user_data;
    return fd;
}

TEST_F(Iocp, PipesBesideSockets) {
    kiv_pollset_t *set = make(4);
    kiv_file_t *in = nullptr;
    kiv_file_t *out = nullptr;
    // The read end must be one that does not wait, since the set refuses a waiting read end with
    // KIV_EBADF (see PipesThatCannotBeWatched). Only the writer waits in this mode.
    ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, KIV_WRITE_BLOCK, pool));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t pfd = pipe_fd(in, &tag[0], pool);
    kiv_pollfd_t sfd = socket_fd(p.a, KIV_POLLIN, &tag[1], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &pfd));
    ASSERT_KIV_OK(kiv_pollset_add(set, &sfd));
    kiv_status_t rv = KIV_SUCCESS;
    EXPECT_TRUE(poll(set, 0, &rv).empty());
    EXPECT_KIV_STATUS(KIV_TIMEUP, rv);
    kiv_size_t n = 5;
    ASSERT_KIV_OK(kiv_file_write(out, "hello", &n));
    auto got = poll(set, 5000000, &rv);
    ASSERT_KIV_OK(rv);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::pair<void *, int>{&tag[0], KIV_POLLIN}));
    // Still readable until read: reported again.
    got = poll(set, 0, &rv);
    ASSERT_EQ(got.size(), 1u);
    char buf[16];
    n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(in, buf, &n));
    // All five bytes must come from the caller's own read: whatever the set does to watch the pipe
    // must not consume any of the data.
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_TRUE(poll(set, 0, &rv).empty());
    poll_test::send_bytes(p.b, "s");
    got = poll(set, 5000000, &rv);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, &tag[1]);
    EXPECT_EQ(poll_test::recv_some(p.a), "s");
    // The writer goes: a hang-up, which is readable.
    ASSERT_KIV_OK(kiv_file_close(out));
    got = poll(set, 5000000, &rv);
    ASSERT_KIV_OK(rv);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::pair<void *, int>{&tag[0], KIV_POLLIN | KIV_POLLHUP}));
    n = sizeof(buf);
    // The hang-up was reported with KIV_POLLIN, so a caller reads, and the read gives the end of
    // the pipe.
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_read(in, buf, &n));
    ASSERT_KIV_OK(kiv_pollset_remove(set, &pfd));
    ASSERT_KIV_OK(kiv_pollset_remove(set, &sfd));
    EXPECT_TRUE(settles(set));
}

TEST_F(Iocp, APipeReadThatFindsNothingDoesNotLoseTheWatch) {
    kiv_pollset_t *set = make(2);
    kiv_file_t *in = nullptr;
    kiv_file_t *out = nullptr;
    ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, KIV_FULL_NONBLOCK, pool));
    kiv_pollfd_t fd = pipe_fd(in, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    for (int round = 0; round < 5; ++round) {
        kiv_status_t rv = KIV_SUCCESS;
        EXPECT_TRUE(poll(set, 0, &rv).empty());  // the set's read is out now
        // A read on the same thread that finds nothing cancels what this
        // thread issued on the handle, the set's read too.
        char buf[16];
        kiv_size_t n = sizeof(buf);
        EXPECT_KIV_STATUS(KIV_EAGAIN, kiv_file_read(in, buf, &n));
        // The cancelled read comes back to the set here. It must not be taken for data or a
        // hang-up, and the pipe must be watched again afterwards, or the write below would go
        // unnoticed.
        EXPECT_TRUE(poll(set, 0, &rv).empty());
        EXPECT_KIV_STATUS(KIV_TIMEUP, rv);
        n = 1;
        ASSERT_KIV_OK(kiv_file_write(out, "p", &n));
        const auto got = poll(set, 5000000, &rv);
        ASSERT_KIV_OK(rv);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (std::pair<void *, int>{&tag[0], KIV_POLLIN}));
        n = sizeof(buf);
        ASSERT_KIV_OK(kiv_file_read(in, buf, &n));
    }
}

TEST_F(Iocp, PipesThatCannotBeWatched) {
    kiv_pollset_t *set = make(4);
    struct Case {
        const char *name;
        kiv_int32_t mode;
        bool read_end;
        kiv_int16_t requested;
        kiv_status_t status;
    };
    const Case cases[] = {
        {"read end that does not wait", KIV_FULL_NONBLOCK, true, KIV_POLLIN, KIV_SUCCESS},
        {"read end that waits", KIV_FULL_BLOCK, true, KIV_POLLIN, KIV_EBADF},
        {"read end that waits, writer not", KIV_READ_BLOCK, true, KIV_POLLIN, KIV_EBADF},
        {"writability of a pipe", KIV_FULL_NONBLOCK, false, KIV_POLLOUT, KIV_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_file_t *in = nullptr;
        kiv_file_t *out = nullptr;
        ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, c.mode, pool));
        kiv_pollfd_t fd = pipe_fd(c.read_end ? in : out, nullptr, pool);
        fd.requested = c.requested;
        // A pipe that cannot be watched is refused at the add, so the caller learns of it at once
        // and not from a poll that never reports.
        EXPECT_KIV_STATUS(c.status, kiv_pollset_add(set, &fd));
        if (c.status == KIV_SUCCESS) {
            ASSERT_KIV_OK(kiv_pollset_remove(set, &fd));
        }
    }
    // A file that is not a pipe.
    kiv_file_t *file = nullptr;
    // An ordinary file opens well and has the same descriptor type as a pipe, so the add has to
    // look at what the handle is.
    ASSERT_KIV_OK(
        kiv_file_open(&file, KIV_SOURCE_DIR "/CMakeLists.txt", KIV_FOPEN_READ, KIV_FPROT_OS_DEFAULT, pool));
    kiv_pollfd_t fd = pipe_fd(file, nullptr, pool);
    EXPECT_KIV_STATUS(KIV_EBADF, kiv_pollset_add(set, &fd));
}

TEST_F(Iocp, AChildsOutputBesideASocket) {
    kiv_pollset_t *set = make(4);
    kiv_procattr_t *attr = nullptr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    // Only the child's output gets a pipe. The child's end waits, as a program expects of its
    // output, while this end does not, which the set requires of a pipe it watches.
    ASSERT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_CHILD_BLOCK, KIV_NO_PIPE));
    ASSERT_KIV_OK(kiv_procattr_cmdtype_set(attr, KIV_PROGRAM_PATH));
    const char *args[] = {"cmd.exe", "/c", "echo kiv-child-output", nullptr};
    kiv_proc_t proc{};
    ASSERT_KIV_OK(kiv_proc_create(&proc, "cmd.exe", args, nullptr, attr, pool));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t sfd = socket_fd(p.a, KIV_POLLIN, &tag[1], pool);
    kiv_pollfd_t cfd = pipe_fd(proc.out, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &sfd));
    ASSERT_KIV_OK(kiv_pollset_add(set, &cfd));
    std::string output;
    bool ended = false;
    const auto start = Clock::now();
    while (!ended && ms_since(start) < 30000) {
        kiv_status_t rv = KIV_SUCCESS;
        const auto got = poll(set, 5000000, &rv);
        // A child that is slow to start or to write is not a failure; the loop's own deadline
        // limits the total wait.
        if (rv == KIV_TIMEUP) {
            continue;
        }
        ASSERT_KIV_OK(rv);
        for (const auto &g : got) {
            ASSERT_EQ(g.first, &tag[0]);  // the socket stays quiet
            char buf[256];
            kiv_size_t n = sizeof(buf);
            const kiv_status_t r = kiv_file_read(proc.out, buf, &n);
            // The end of the output ends the loop, and the report that led to it must have carried
            // the hang-up. Output that comes in several pieces, or together with the end, is
            // collected over as many rounds as it takes.
            if (r == KIV_EOF) {
                EXPECT_TRUE(g.second & KIV_POLLHUP) << g.second;
                ended = true;
            } else if (r == KIV_SUCCESS) {
                output.append(buf, n);
            } else {
                EXPECT_KIV_STATUS(KIV_EAGAIN, r);
            }
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_NE(output.find("kiv-child-output"), std::string::npos) << output;
    int code = -1;
    kiv_exit_why_e why;
    EXPECT_KIV_STATUS(KIV_CHILD_DONE, kiv_proc_wait(&proc, &code, &why, KIV_WAIT));
}

// ---------------------------------------------------------------------------
// Poll-callback sets

struct Calls {
    std::vector<std::pair<kiv_pollfd_t *, int>> seen;
    kiv_pollcb_t *cb = nullptr;
    // Removed from the set inside the next callback, then cleared, so that one call only does the
    // removal.
    kiv_pollfd_t *remove_next = nullptr;
    // What each callback returns; anything but KIV_SUCCESS ends the poll and becomes its status.
    kiv_status_t result = KIV_SUCCESS;
};

kiv_status_t record_call(void *baton, kiv_pollfd_t *descriptor) {
    auto *calls = static_cast<Calls *>(baton);
    // The events are copied at the time of the call, because the descriptor is the caller's own
    // record and a later poll may write its returned field again.
    calls->seen.emplace_back(descriptor, descriptor->returned);
    if (calls->remove_next != nullptr) {
        kiv_pollcb_remove(calls->cb, calls->remove_next);
        calls->remove_next = nullptr;
    }
    return calls->result;
}

TEST_F(Iocp, PollCallbackSets) {
    kiv_pollcb_t *cb = nullptr;
    ASSERT_KIV_OK(kiv_pollcb_create(&cb, 4, pool, 0));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    poll_test::Pair q = poll_test::tcp_pair(pool);
    kiv_pollfd_t a = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    kiv_pollfd_t b = socket_fd(q.a, KIV_POLLIN, &tag[1], pool);
    ASSERT_KIV_OK(kiv_pollcb_add(cb, &a));
    ASSERT_KIV_OK(kiv_pollcb_add(cb, &b));
    Calls calls;
    calls.cb = cb;
    EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_pollcb_poll(cb, 0, record_call, &calls));
    EXPECT_TRUE(calls.seen.empty());
    poll_test::send_bytes(p.b, "a");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_KIV_OK(kiv_pollcb_poll(cb, 5000000, record_call, &calls));
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(calls.seen[0].first, &a);  // the caller's own record
    EXPECT_EQ(calls.seen[0].second, KIV_POLLIN);
    EXPECT_EQ(a.returned, KIV_POLLIN);
    // Both ready; the first callback removes the other, which is then not
    // called; a callback's failure ends the poll with it.
    poll_test::send_bytes(q.b, "b");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calls.seen.clear();
    // The first socket's byte was never read, so it is still ready along with the second, and both
    // are called.
    ASSERT_KIV_OK(kiv_pollcb_poll(cb, 5000000, record_call, &calls));
    ASSERT_EQ(calls.seen.size(), 2u);
    calls.seen.clear();
    calls.remove_next = &b;
    ASSERT_KIV_OK(kiv_pollcb_poll(cb, 5000000, record_call, &calls));
    // One call, because a is handed out first and its callback removes b. If b came first it would
    // remove itself and a would still be called, giving two, so the test relies on that order.
    ASSERT_EQ(calls.seen.size(), 1u);
    calls.seen.clear();
    calls.result = KIV_EGENERAL;
    ASSERT_KIV_OK(kiv_pollcb_add(cb, &b));
    EXPECT_KIV_STATUS(KIV_EGENERAL, kiv_pollcb_poll(cb, 5000000, record_call, &calls));
    // Both sockets are ready again, but the first callback fails and the second is not called.
    EXPECT_EQ(calls.seen.size(), 1u);
    // Remove and the full set.
    ASSERT_KIV_OK(kiv_pollcb_remove(cb, &a));
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_pollcb_remove(cb, &a));
    kiv_pollfd_t c = socket_fd(p.b, KIV_POLLOUT, nullptr, pool);
    kiv_pollfd_t d = socket_fd(q.b, KIV_POLLOUT, nullptr, pool);
    kiv_pollfd_t e = socket_fd(p.a, KIV_POLLOUT, nullptr, pool);
    ASSERT_KIV_OK(kiv_pollcb_add(cb, &c));
    ASSERT_KIV_OK(kiv_pollcb_add(cb, &d));
    ASSERT_KIV_OK(kiv_pollcb_add(cb, &e));
    // With a removed, the set holds b, c, d and e, which fills its four places, so a fifth add is
    // refused.
    EXPECT_KIV_STATUS(KIV_ENOMEM, kiv_pollcb_add(cb, &a));
}

// ---------------------------------------------------------------------------
// Thread-safe sets

// One connection that threads add, remove, close and make anew. Each
// incarnation is a record of its own that lives to the end of the test, so
// a report that comes after its connection was replaced is recognised.
struct Lane;
struct Incarnation {
    Lane *lane;
    // Fixed when the record is made, while the lane's own epoch goes up with each new connection;
    // a difference marks a report as out of date.
    int epoch;
};

struct Lane {
    std::mutex lock;  // held while the connection changes and while its report is handled
    kiv_pool_t *pool = nullptr;
    kiv_socket_t *a = nullptr;
    kiv_socket_t *b = nullptr;
    // The same record is used to add and to remove, and it points into the lane's pool, so it is
    // replaced only together with the connection.
    kiv_pollfd_t fd{};
    bool watched = false;
    int epoch = 0;
    // Atomic because a worker waits for the two to match without holding the lock, while the
    // poller counts received.
    std::atomic<int> sent{0};
    std::atomic<int> received{0};
};

TEST_F(Iocp, ThreadSafeSetRacedByThreads) {
    constexpr int kThreads = 3;
    constexpr int kLanesPerThread = 6;
    constexpr int kLanes = kThreads * kLanesPerThread;
    // Room for exactly the 18 lanes, so a lane that is removed and added again needs its place
    // back at once, even with the other threads in the middle of their own calls.
    kiv_pollset_t *set = make(kLanes, KIV_POLLSET_THREADSAFE | KIV_POLLSET_WAKEABLE);
    std::vector<std::unique_ptr<Lane>> lanes;
    std::vector<std::unique_ptr<Incarnation>> incarnations;
    std::mutex incarnations_lock;
    // Makes the lane's connection (in a pool of its own) and watches it.
    auto open_lane = [&](Lane *l) {
        ASSERT_KIV_OK(kiv_pool_create(&l->pool, pool));
        poll_test::Pair p = poll_test::tcp_pair(l->pool);
        // The poller receives while holding the lane's lock. On a blocking socket a spurious
        // report would hang it there; this way the receive fails and is counted.
        nonblocking(p.a->os_sock);
        l->a = p.a;
        l->b = p.b;
        ++l->epoch;
        l->sent = 0;
        l->received = 0;
        // Workers can replace their lanes at the same moment, and they all append to this one
        // vector. After startup it is taken with the lane's lock already held, in that order.
        std::lock_guard<std::mutex> g(incarnations_lock);
        // Held by pointer, so the address given to the set as user data stays valid when the
        // vector grows. None is dropped before the end of the test, so a late report can still be
        // looked up.
        incarnations.push_back(std::make_unique<Incarnation>(Incarnation{l, l->epoch}));
        l->fd = socket_fd(l->a, KIV_POLLIN, incarnations.back().get(), l->pool);
    };
    for (int i = 0; i < kLanes; ++i) {
        lanes.push_back(std::make_unique<Lane>());
        open_lane(lanes.back().get());
        ASSERT_KIV_OK(kiv_pollset_add(set, &lanes.back()->fd));
        lanes.back()->watched = true;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> spurious{0};
    std::atomic<int> lost{0};
    std::atomic<int> interrupted{0};
    std::atomic<int> reports{0};
    std::atomic<int> failures{0};

    std::thread poller([&] {
        while (!stop) {
            kiv_int32_t n = 0;
            const kiv_pollfd_t *res = nullptr;
            // A short wait, so that the loop looks at stop again soon even when nothing happens.
            const kiv_status_t rv = kiv_pollset_poll(set, 50000, &n, &res);
            if (rv == KIV_EINTR) {
                ++interrupted;
                continue;
            }
            if (rv == KIV_TIMEUP) {
                continue;
            }
            if (rv != KIV_SUCCESS) {
                ADD_FAILURE() << "poll: " << rv;
                ++failures;
                continue;
            }
            for (kiv_int32_t i = 0; i < n; ++i) {
                auto *inc = static_cast<Incarnation *>(res[i].user_data);
                Lane *l = inc->lane;
                // Keeps the worker from closing or replacing the connection between the check
                // below and the receive.
                std::lock_guard<std::mutex> g(l->lock);
                // A report of a connection since replaced, or one removed
                // after this poll had collected it.
                if (inc->epoch != l->epoch || !l->watched) {
                    continue;
                }
                ++reports;
                char c;
                const int got = recv(l->a->os_sock, &c, 1, 0);
                if (got == 1) {
                    ++l->received;
                } else {
                    ++spurious;  // reported readable with nothing to read
                }
            }
        }
    });
    std::thread waker([&] {
        while (!stop) {
            // Wakeups every few milliseconds interrupt polls at arbitrary points, so that events
            // arriving around an interruption are tested for loss too.
            kiv_pollset_wakeup(set);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(1000 + t);
            const auto start = Clock::now();
            for (int iter = 0; iter < 400 && ms_since(start) < 6000 && lost == 0; ++iter) {
                // Each worker keeps to its own six lanes (thread 2 has 12 to 17), so two workers
                // never change the same connection; the races are between workers and poller, and
                // inside the set.
                Lane *l = lanes[t * kLanesPerThread + rng() % kLanesPerThread].get();
                // Out of ten, 0 to 5 send a byte, 6 to 8 add or remove the lane, and 9 closes and
                // replaces the connection.
                const unsigned op = rng() % 10;
                if (op < 6) {
                    // Read without the lock, which works because once the threads run only this
                    // worker changes the lane's watched flag. An unwatched lane is skipped, as
                    // nobody would read the byte.
                    if (!l->watched) {
                        continue;
                    }
                    // One byte at a time: the next only when this one was read.
                    ++l->sent;
                    // The count goes up before the byte leaves, so the poller cannot make received
                    // run ahead of sent.
                    poll_test::send_bytes(l->b, "x");
                    const auto sent_at = Clock::now();
                    // The lane's lock must not be held during this wait: the poller needs it to
                    // handle the report, and the byte would be counted as lost.
                    while (l->received != l->sent && ms_since(sent_at) < 5000) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    if (l->received != l->sent) {
                        // One lost event is enough: the other workers see the count in their loop
                        // condition and stop as well.
                        ++lost;
                    }
                } else if (op < 9) {
                    std::lock_guard<std::mutex> g(l->lock);
                    if (l->watched) {
                        if (kiv_pollset_remove(set, &l->fd) != KIV_SUCCESS) {
                            ++failures;
                        }
                    } else if (kiv_pollset_add(set, &l->fd) != KIV_SUCCESS) {
                        ++failures;
                    }
                    l->watched = !l->watched;
                } else {
                    // Closed while watched, then removed, then made anew.
                    std::lock_guard<std::mutex> g(l->lock);
                    kiv_socket_close(l->a);
                    // The set must accept the removal of a socket that is already closed, and it
                    // has to come before the pool is destroyed, since the socket's memory is in
                    // that pool.
                    if (l->watched && kiv_pollset_remove(set, &l->fd) != KIV_SUCCESS) {
                        ++failures;
                    }
                    kiv_pool_destroy(l->pool);
                    // Runs with the lane's lock held, so the poller sees either the old connection
                    // or the new one with its new epoch and its counts back at zero, never a mix.
                    open_lane(l);
                    if (kiv_pollset_add(set, &l->fd) != KIV_SUCCESS) {
                        ++failures;
                    }
                    l->watched = true;
                }
            }
        });
    }
    for (std::thread &w : workers) {
        w.join();
    }
    // Set only after the workers are done: they depend on the poller to read their bytes, and
    // stopping it earlier would look like lost events.
    stop = true;
    waker.join();
    poller.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(spurious, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_GT(reports, 0);
    // Without an interrupted poll the wakeups would not have been tested at all, so at least one
    // is required, as is one report above.
    EXPECT_GT(interrupted, 0);
    for (auto &l : lanes) {
        if (l->watched) {
            // Lanes left watched have requests out with the system, and settles() could not reach
            // zero while they stay in the set.
            ASSERT_KIV_OK(kiv_pollset_remove(set, &l->fd));
        }
    }
    EXPECT_TRUE(settles(set));
}

}  // namespace
