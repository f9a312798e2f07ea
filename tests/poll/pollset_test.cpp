// Pollsets, one table of cases run once per provider: readiness among many
// idle sockets, the size limits, wake-ups from another thread (and no busy
// loop after them), removal after close, duplicates, and the empty set.
#include <atomic>
#include <set>
#include <thread>

#include "poll/poll_internal.h"
#include "sockets.h"

namespace {

using poll_test::Clock;
using poll_test::ms_since;
using poll_test::socket_fd;

// One value of the test parameter. The name is both what kiv_pollset_method_name must return and
// the suffix of the generated test names.
struct Provider {
    kiv_pollset_method_e method;
    const char *name;
};

// Runs each case on one set of the provider under test. A test calls make() first, adds
// descriptors through the library, and then uses poll(), which checks the rules for the count on
// every call.
class Pollset : public kiv_test::PoolTest, public ::testing::WithParamInterface<Provider> {
protected:
    kiv_status_t make(kiv_uint32_t size, kiv_uint32_t flags = 0) {
        // KIV_POLLSET_NODEFAULT is always added. Without it a system lacking the "poll" provider
        // would quietly run these cases on "select" a second time.
        const kiv_status_t rv =
            kiv_pollset_create_ex(&set, size, pool, flags | KIV_POLLSET_NODEFAULT, GetParam().method);
        if (rv == KIV_SUCCESS) {
            EXPECT_STREQ(kiv_pollset_method_name(set), GetParam().name);
        }
        return rv;
    }
    // Polls and returns the user data of the descriptors reported, with
    // their events.
    kiv_status_t poll(kiv_interval_time_t timeout, std::vector<std::pair<void *, int>> *got = nullptr) {
        // Starts at -1, so the check after the call shows that the count is written whatever the
        // status is.
        kiv_int32_t num = -1;
        const kiv_pollfd_t *res = nullptr;
        const kiv_status_t rv = kiv_pollset_poll(set, timeout, &num, &res);
        EXPECT_GE(num, 0);
        // Timeouts and wake-ups must leave a count of 0, so a caller may loop over the results
        // without looking at the status first.
        if (rv != KIV_SUCCESS) {
            EXPECT_EQ(num, 0);
        }
        if (got != nullptr) {
            got->clear();
            for (kiv_int32_t i = 0; i < num; ++i) {
                // The results are copied out, so a test can keep them across later polls and
                // changes to the set.
                got->emplace_back(res[i].user_data, res[i].returned);
            }
        }
        return rv;
    }
    kiv_pollset_t *set = nullptr;
};

// Only the addresses of the elements serve, as distinct user data; their values are never read.
int tag[8];

TEST_P(Pollset, ReportsReadyDescriptorsWithTheirData) {
    ASSERT_KIV_OK(make(8));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t in = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    kiv_pollfd_t out = socket_fd(p.b, KIV_POLLOUT, &tag[1], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &in));
    std::vector<std::pair<void *, int>> got;
    // The set holds a descriptor that is not ready, so a zero timeout gives KIV_TIMEUP and not the
    // success of an empty set.
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(0, &got));
    EXPECT_TRUE(got.empty());
    poll_test::send_bytes(p.b, "ping");
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, &tag[0]);
    EXPECT_EQ(got[0].second, KIV_POLLIN);
    // A descriptor for writing is ready at once.
    ASSERT_KIV_OK(kiv_pollset_add(set, &out));
    ASSERT_KIV_OK(poll(5000000, &got));
    // The order in which ready descriptors are reported is not part of the contract, so they are
    // compared as sets. "ping" is still unread, and therefore p.a is reported a second time.
    std::set<std::pair<void *, int>> seen(got.begin(), got.end());
    EXPECT_EQ(seen, (std::set<std::pair<void *, int>>{{&tag[0], KIV_POLLIN}, {&tag[1], KIV_POLLOUT}}));
    // Reading the data takes away the readiness of p.a, and the next poll must report the writable
    // p.b alone.
    EXPECT_EQ(poll_test::recv_some(p.a), "ping");
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, &tag[1]);
}

TEST_P(Pollset, AFewActiveAmongAThousandIdle) {
    // 1000 idle and 3 active sockets fill the set exactly. The wake-up channel takes one more
    // place internally, 1004 in all, which is still below the 1024 of "select".
    ASSERT_KIV_OK(make(1003, KIV_POLLSET_WAKEABLE));
    std::vector<kiv_socket_t *> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(poll_test::idle_udp(pool));
        kiv_pollfd_t fd = socket_fd(idle.back(), KIV_POLLIN, nullptr, pool);
        ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    }
    std::vector<poll_test::Pair> active;
    for (int i = 0; i < 3; ++i) {
        active.push_back(poll_test::tcp_pair(pool));
        kiv_pollfd_t fd = socket_fd(active.back().a, KIV_POLLIN, &tag[i], pool);
        ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    }
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(0));
    poll_test::send_bytes(active[0].b, "x");
    poll_test::send_bytes(active[2].b, "y");
    // Both may take a moment to arrive: poll until both were seen.
    std::set<void *> seen;
    // A poll returns as soon as one socket is ready, so the first round may see only one of the
    // two. Nothing is read, so a socket once ready is reported again in later rounds. The limit of
    // 50 rounds ends the test if one never arrives, and the short sleep avoids spinning meanwhile.
    for (int round = 0; round < 50 && seen.size() < 2; ++round) {
        std::vector<std::pair<void *, int>> got;
        ASSERT_KIV_OK(poll(5000000, &got));
        for (auto &g : got) {
            EXPECT_EQ(g.second, KIV_POLLIN);
            seen.insert(g.first);
        }
        if (seen.size() < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // active[1] was sent nothing, so its tag must be absent.
    EXPECT_EQ(seen, (std::set<void *>{&tag[0], &tag[2]}));
    // The set is full now; one more is refused.
    kiv_pollfd_t extra = socket_fd(idle[0], KIV_POLLIN, nullptr, pool);
    // A full set answers KIV_ENOMEM. The socket being in the set already does not help, as each
    // add needs an entry of its own.
    EXPECT_KIV_STATUS(KIV_ENOMEM, kiv_pollset_add(set, &extra));
}

TEST_P(Pollset, MoreSocketsThanOneSelectSetHolds) {
    ASSERT_KIV_OK(make(1501));
    for (int i = 0; i < 1500; ++i) {
        kiv_pollfd_t fd = socket_fd(poll_test::idle_udp(pool), KIV_POLLIN, nullptr, pool);
        ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    }
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t last = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &last));
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(0));
    poll_test::send_bytes(p.b, "x");
    std::vector<std::pair<void *, int>> got;
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, &tag[0]);
    EXPECT_EQ(got[0].second, KIV_POLLIN);
}

TEST_P(Pollset, SizeLimits) {
    kiv_pollset_t *s = nullptr;
    const kiv_pollset_method_e m = GetParam().method;
    EXPECT_KIV_OK(kiv_pollset_create_ex(&s, 1024, pool, KIV_POLLSET_NODEFAULT, m));
    // No provider stops at the 1024 sockets of a select() handle set.
    EXPECT_KIV_OK(kiv_pollset_create_ex(&s, 1025, pool, KIV_POLLSET_NODEFAULT, m));
    EXPECT_KIV_OK(kiv_pollset_create_ex(&s, 1024, pool, KIV_POLLSET_WAKEABLE | KIV_POLLSET_NODEFAULT, m));
    EXPECT_KIV_OK(kiv_pollset_create_ex(&s, 1023, pool, KIV_POLLSET_WAKEABLE, m));
    // Sizes whose arrays cannot fit are refused.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_pollset_create_ex(&s, 0x7FFFFFFFu, pool, KIV_POLLSET_NODEFAULT, m));
    EXPECT_EQ(s, nullptr);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_pollset_create_ex(&s, 0xFFFFFFFFu, pool, KIV_POLLSET_WAKEABLE, m));
    EXPECT_EQ(s, nullptr);

    // A wakeable set of size 1 takes one descriptor of the caller's.
    ASSERT_KIV_OK(make(1, KIV_POLLSET_WAKEABLE));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t a = socket_fd(p.a, KIV_POLLIN, nullptr, pool);
    kiv_pollfd_t b = socket_fd(p.b, KIV_POLLIN, nullptr, pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &a));
    EXPECT_KIV_STATUS(KIV_ENOMEM, kiv_pollset_add(set, &b));
}

TEST_P(Pollset, WakeUpFromAnotherThreadThenNoBusyLoop) {
    ASSERT_KIV_OK(make(4, KIV_POLLSET_WAKEABLE));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLIN, nullptr, pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    // An endless wait, a plain 30 seconds, and the largest value, which would overflow if it were
    // scaled or added carelessly.
    for (kiv_interval_time_t wait :
         {kiv_interval_time_t{-1}, kiv_interval_time_t{30000000}, kiv_interval_time_t{0x7FFFFFFFFFFFFFFF}}) {
        SCOPED_TRACE(wait);
        // The delay lets the poll block first, so that the wake-up has to interrupt a wait in
        // progress.
        std::thread waker([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_KIV_OK(kiv_pollset_wakeup(set));
        });
        const auto start = Clock::now();
        // A wake-up is a status of its own and not a descriptor: the helper also checks that the
        // count is 0.
        EXPECT_KIV_STATUS(KIV_EINTR, poll(wait));
        waker.join();
        // Loose enough for a slow machine, yet far below the 30 seconds of the second case.
        EXPECT_LT(ms_since(start), 10000.0);
        // Drained: the next poll waits for its whole timeout.
        const auto again = Clock::now();
        EXPECT_KIV_STATUS(KIV_TIMEUP, poll(200000));
        // If anything were left in the channel, this poll would end early with KIV_EINTR, and a
        // caller's loop would spin.
        EXPECT_GE(ms_since(again), 190.0);
    }
    // Many wake-ups before one poll end that poll only.
    for (int i = 0; i < 3; ++i) {
        // Wake-ups with nobody waiting are remembered, but they merge: the next poll takes all
        // three, and the one after it runs its full time.
        ASSERT_KIV_OK(kiv_pollset_wakeup(set));
    }
    EXPECT_KIV_STATUS(KIV_EINTR, poll(5000000));
    const auto start = Clock::now();
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(100000));
    EXPECT_GE(ms_since(start), 90.0);
    // A wake-up with data ready: the data is reported, and the wake-up does
    // not linger.
    ASSERT_KIV_OK(kiv_pollset_wakeup(set));
    poll_test::send_bytes(p.b, "d");
    // Makes sure that the byte and the wake-up are both pending when the poll starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::pair<void *, int>> got;
    // Ready data takes precedence, so the status is success and not KIV_EINTR. The one result is
    // the socket, since the wake-up end is never shown to the caller.
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(poll_test::recv_some(p.a), "d");
    // The byte has been read, so only a wake-up left undrained could end this poll early.
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(50000));
}

TEST_P(Pollset, ManyWakeUpsNeverBlockTheWaker) {
    ASSERT_KIV_OK(make(1, KIV_POLLSET_WAKEABLE));
    // Far more wake-ups than one poll drains: each returns at once.
    const auto start = Clock::now();
    for (int i = 0; i < 20000; ++i) {
        // Nobody drains the channel during this loop. However full it gets, the call must neither
        // block nor fail, because a wake-up that is already pending is enough.
        ASSERT_KIV_OK(kiv_pollset_wakeup(set));
    }
    EXPECT_LT(ms_since(start), 30000.0);
    // Polls drain them; after a bounded number the set is quiet.
    kiv_status_t rv = KIV_EINTR;
    // KIV_EINTR means that the poll found wake-ups, so the loop goes on until one poll runs its
    // full 100 ms. Starting rv at KIV_EINTR lets the first round in, and 100 rounds bound the test
    // if the set never becomes quiet.
    for (int i = 0; i < 100 && rv == KIV_EINTR; ++i) {
        rv = poll(100000);
    }
    EXPECT_KIV_STATUS(KIV_TIMEUP, rv);
}

TEST_P(Pollset, RemoveAfterCloseLeavesNothingBehind) {
    ASSERT_KIV_OK(make(8));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    poll_test::Pair q = poll_test::tcp_pair(pool);
    kiv_pollfd_t gone = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    kiv_pollfd_t stays = socket_fd(q.a, KIV_POLLIN, &tag[1], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &gone));
    ASSERT_KIV_OK(kiv_pollset_add(set, &stays));
    // Saved before the close, to be compared with the handle values of later sockets.
    const SOCKET old = p.a->os_sock;
    ASSERT_KIV_OK(kiv_socket_close(p.a));
    // The native socket is gone by now, so the removal has to work from what the set recorded and
    // must not depend on a live handle.
    ASSERT_KIV_OK(kiv_pollset_remove(set, &gone));
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_pollset_remove(set, &gone));
    // Later polls neither fail nor watch a new socket that got the old
    // handle value.
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(0));
    // Winsock may give a new socket the handle value just freed. If the set still watched that
    // value, this pair would show up in the poll below.
    poll_test::Pair r = poll_test::tcp_pair(pool);
    // Whether the value is reused is up to the system, so a failure message states which of the
    // two situations was tested.
    SCOPED_TRACE(r.a->os_sock == old || r.b->os_sock == old ? "handle value reused" : "new handle values");
    // Each end is sent a byte, so both are readable and it does not matter which one got the old
    // value.
    poll_test::send_bytes(r.b, "r");
    poll_test::send_bytes(r.a, "r");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(0));
    poll_test::send_bytes(q.b, "q");
    std::vector<std::pair<void *, int>> got;
    // The socket that stayed must still be reported with its own user data, which shows that the
    // removal did not mix up the remaining entries.
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, &tag[1]);
}

TEST_P(Pollset, DuplicatesAreReportedTwiceAndRemovedTogether) {
    ASSERT_KIV_OK(make(8));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t one = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    // Same socket and same event as the first entry, with other user data, so that the two reports
    // can be told apart.
    kiv_pollfd_t two = socket_fd(p.a, KIV_POLLIN, &tag[1], pool);
    kiv_pollfd_t idle = socket_fd(poll_test::idle_udp(pool), KIV_POLLIN, &tag[2], pool);
    // An unrelated entry ahead of the duplicates, so the removal has to keep what comes before
    // them.
    ASSERT_KIV_OK(kiv_pollset_add(set, &idle));
    ASSERT_KIV_OK(kiv_pollset_add(set, &one));
    ASSERT_KIV_OK(kiv_pollset_add(set, &two));
    poll_test::send_bytes(p.b, "z");
    std::vector<std::pair<void *, int>> got;
    ASSERT_KIV_OK(poll(5000000, &got));
    EXPECT_EQ(got.size(), 2u);
    // Removal matches the socket and not the user data, so both entries go with one call. The "z"
    // is still unread, and either entry left behind would make the next poll succeed.
    ASSERT_KIV_OK(kiv_pollset_remove(set, &one));
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(0));
    // A socket of another object with the same native socket stays watched
    // after the first object's removal, for the events it asked for only.
    kiv_socket_t *alias = nullptr;
    kiv_os_sock_t native = p.a->os_sock;
    // A second socket object around the same native socket, which separates a match by object from
    // a match by handle.
    ASSERT_KIV_OK(kiv_os_sock_put(&alias, &native, pool));
    kiv_pollfd_t aliased = socket_fd(alias, KIV_POLLOUT, &tag[3], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &one));
    ASSERT_KIV_OK(kiv_pollset_add(set, &aliased));
    // Only the entry of p.a may go. The native socket must stay watched for the alias, but no
    // longer for reading: with "z" unread, a leftover interest in KIV_POLLIN would show up in the
    // result.
    ASSERT_KIV_OK(kiv_pollset_remove(set, &one));
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, &tag[3]);
    EXPECT_EQ(got[0].second, KIV_POLLOUT);
}

TEST_P(Pollset, FilesOtherThanTheWakeUpEndAreRefused) {
    ASSERT_KIV_OK(make(4, KIV_POLLSET_WAKEABLE));
    kiv_file_t *in = nullptr;
    kiv_file_t *out = nullptr;
    ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
    kiv_pollfd_t fd{};
    fd.pool = pool;
    fd.desc_type = KIV_POLL_FILE;
    fd.requested = KIV_POLLIN;
    fd.desc.f = in;
    EXPECT_KIV_STATUS(KIV_EBADF, kiv_pollset_add(set, &fd));
    // The providers differ here: "select" refuses to look for a file at all, while "poll" searches
    // and finds no such entry.
    EXPECT_KIV_STATUS(GetParam().method == KIV_POLLSET_SELECT ? KIV_EBADF : KIV_NOTFOUND,
                      kiv_pollset_remove(set, &fd));
    // A pipe end that waits cannot be watched by any provider.
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(0));
}

// A socket closed while it is in the set does not make the whole wait
// fail: the others are reported as ever, and it is, with KIV_POLLNVAL, at
// once (WSAPoll's own way, which "select" follows).
TEST_P(Pollset, AClosedSocketIsReportedBesideTheReadyOnes) {
    ASSERT_KIV_OK(make(8));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    poll_test::Pair q = poll_test::tcp_pair(pool);
    kiv_pollfd_t closed = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    kiv_pollfd_t ready = socket_fd(q.a, KIV_POLLIN, &tag[1], pool);
    kiv_pollfd_t idle = socket_fd(poll_test::idle_udp(pool), KIV_POLLIN | KIV_POLLPRI, &tag[2], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &closed));
    ASSERT_KIV_OK(kiv_pollset_add(set, &ready));
    ASSERT_KIV_OK(kiv_pollset_add(set, &idle));
    ASSERT_KIV_OK(kiv_socket_close(p.a));
    std::vector<std::pair<void *, int>> got;
    const auto start = Clock::now();
    ASSERT_KIV_OK(poll(30000000, &got));
    EXPECT_LT(ms_since(start), 20000.0) << "a closed socket ends the wait at once, well before the timeout";
    EXPECT_EQ(got, (std::vector<std::pair<void *, int>>{{&tag[0], KIV_POLLNVAL}}));
    poll_test::send_bytes(q.b, "q");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_KIV_OK(poll(5000000, &got));
    std::set<std::pair<void *, int>> seen(got.begin(), got.end());
    EXPECT_EQ(seen, (std::set<std::pair<void *, int>>{{&tag[0], KIV_POLLNVAL}, {&tag[1], KIV_POLLIN}}));
    ASSERT_KIV_OK(kiv_pollset_remove(set, &closed));
    ASSERT_KIV_OK(poll(5000000, &got));
    EXPECT_EQ(got, (std::vector<std::pair<void *, int>>{{&tag[1], KIV_POLLIN}}));
}

TEST_P(Pollset, ADescriptorWithoutItsSocketIsRefused) {
    ASSERT_KIV_OK(make(4));
    kiv_pollfd_t fd{};
    fd.pool = pool;
    fd.desc_type = KIV_POLL_SOCKET;
    fd.requested = KIV_POLLIN;
    fd.desc.s = nullptr;
    EXPECT_KIV_STATUS(KIV_EBADF, kiv_pollset_add(set, &fd));
    EXPECT_KIV_OK(poll(0)) << "nothing was added";
}

TEST_P(Pollset, ClosedPeer) {
    ASSERT_KIV_OK(make(2));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLIN, nullptr, pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    ASSERT_KIV_OK(kiv_socket_close(p.b));
    std::vector<std::pair<void *, int>> got;
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    // Every provider: readable (the end is there to read) and hung up.
    EXPECT_EQ(got[0].second, KIV_POLLIN | KIV_POLLHUP);
}

TEST_P(Pollset, FailedConnectIsAnError) {
    ASSERT_KIV_OK(make(2));
    // A port that is bound but not listening refuses the connection.
    SOCKET closed = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof(addr);
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    u_long on = 1;
    ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
    connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    kiv_pollfd_t fd = socket_fd(poll_test::adopt(c, SOCK_STREAM, pool), KIV_POLLHUP, nullptr, pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    std::vector<std::pair<void *, int>> got;
    const kiv_status_t rv = poll(5000000, &got);
    closesocket(closed);
    if (rv == KIV_TIMEUP && GetParam().method == KIV_POLLSET_POLL) {
        GTEST_SKIP() << "WSAPoll does not report a failed connect here (older Windows does not either)";
    }
    ASSERT_KIV_OK(rv);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, KIV_POLLERR);
}

// Changing what a descriptor waits for in place: the set keeps its size
// and order, the events and the user data follow the change, and every
// copy of a socket added twice changes together.
TEST_P(Pollset, ModifyChangesTheEventsInPlace) {
    ASSERT_KIV_OK(make(4, KIV_POLLSET_WAKEABLE));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    poll_test::Pair q = poll_test::tcp_pair(pool);
    kiv_pollfd_t fa = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    kiv_pollfd_t fb = socket_fd(q.a, KIV_POLLIN, &tag[1], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fa));
    ASSERT_KIV_OK(kiv_pollset_add(set, &fb));
    const kiv_uint32_t count = set->count;
    std::vector<std::pair<void *, int>> got;
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(0));

    // Nothing to read, but room to write: asked for writing, it is ready.
    kiv_pollfd_t change = socket_fd(p.a, KIV_POLLOUT, &tag[2], pool);
    ASSERT_KIV_OK(kiv_pollset_modify(set, &change));
    EXPECT_EQ(set->count, count);
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, &tag[2]);
    EXPECT_EQ(got[0].second, KIV_POLLOUT);

    // Both, with data waiting (once it has arrived).
    poll_test::send_bytes(p.b, "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    change.requested = KIV_POLLIN | KIV_POLLOUT;
    ASSERT_KIV_OK(kiv_pollset_modify(set, &change));
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, KIV_POLLIN | KIV_POLLOUT);

    // Nothing asked: the socket stays in the set and is not waited for,
    // although it is readable and writable.
    change.requested = 0;
    ASSERT_KIV_OK(kiv_pollset_modify(set, &change));
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(20000));
    EXPECT_EQ(set->count, count);
    // And back to reading.
    change.requested = KIV_POLLIN;
    ASSERT_KIV_OK(kiv_pollset_modify(set, &change));
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, KIV_POLLIN);

    // The other descriptor never changed.
    poll_test::send_bytes(q.b, "y");
    ASSERT_KIV_OK(poll(5000000, &got));
    std::set<void *> seen;
    for (const auto &g : got) {
        seen.insert(g.first);
    }
    EXPECT_EQ(seen, (std::set<void *>{&tag[1], &tag[2]}));

    // A socket the set does not hold; a file (the wake-up end included).
    poll_test::Pair r = poll_test::tcp_pair(pool);
    kiv_pollfd_t stranger = socket_fd(r.a, KIV_POLLIN, nullptr, pool);
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_pollset_modify(set, &stranger));
    kiv_pollfd_t wake = set->wakeup_pfd;
    wake.requested = KIV_POLLOUT;
    EXPECT_KIV_STATUS(KIV_EBADF, kiv_pollset_modify(set, &wake));
    // The wake-up end still works.
    ASSERT_KIV_OK(kiv_pollset_wakeup(set));
    fa.requested = 0;
    fb.requested = 0;
    ASSERT_KIV_OK(kiv_pollset_modify(set, &fa));
    ASSERT_KIV_OK(kiv_pollset_modify(set, &fb));
    EXPECT_KIV_STATUS(KIV_EINTR, poll(5000000));
}

TEST_P(Pollset, ModifyChangesEveryCopy) {
    ASSERT_KIV_OK(make(3));
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLIN, &tag[0], pool);
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    ASSERT_KIV_OK(kiv_pollset_add(set, &fd));
    fd.requested = KIV_POLLOUT;
    fd.user_data = &tag[3];
    ASSERT_KIV_OK(kiv_pollset_modify(set, &fd));
    std::vector<std::pair<void *, int>> got;
    ASSERT_KIV_OK(poll(5000000, &got));
    ASSERT_EQ(got.size(), 2u);
    for (const auto &g : got) {
        EXPECT_EQ(g.first, &tag[3]);
        EXPECT_EQ(g.second, KIV_POLLOUT);
    }
    // Removal still takes both.
    ASSERT_KIV_OK(kiv_pollset_remove(set, &fd));
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_pollset_modify(set, &fd));
}

TEST_P(Pollset, EmptySet) {
    ASSERT_KIV_OK(make(4));
    kiv_int32_t num = 5;
    // The caller may pass null for the descriptor array when it wants only the count.
    EXPECT_KIV_OK(kiv_pollset_poll(set, 0, &num, nullptr));
    EXPECT_EQ(num, 0);
    // An endless wait on an empty set that cannot be woken would never return, so it succeeds at
    // once, as a zero timeout does. Only a positive timeout is really waited for.
    EXPECT_KIV_OK(kiv_pollset_poll(set, -1, &num, nullptr));
    const auto start = Clock::now();
    EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_pollset_poll(set, 20000, &num, nullptr));
    EXPECT_GE(ms_since(start), 19.0);
}

TEST_P(Pollset, DestroyClosesTheWakeUpChannel) {
    ASSERT_KIV_OK(make(2, KIV_POLLSET_WAKEABLE));
    if (GetParam().method == KIV_POLLSET_IOCP) {
        // Woken through its port: no wake-up sockets to close.
        EXPECT_EQ(set->wakeup_pipe[0], nullptr);
        ASSERT_KIV_OK(kiv_pollset_wakeup(set));
        ASSERT_KIV_OK(kiv_pollset_destroy(set));
        EXPECT_KIV_STATUS(KIV_EINIT, kiv_pollset_wakeup(set));
        ASSERT_KIV_OK(kiv_pollset_destroy(set));
        return;
    }
    const auto rsock = reinterpret_cast<SOCKET>(set->wakeup_pipe[0]->handle);
    ASSERT_KIV_OK(kiv_pollset_destroy(set));
    int type = 0;
    int len = sizeof(type);
    EXPECT_EQ(getsockopt(rsock, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len), SOCKET_ERROR);
    EXPECT_KIV_STATUS(KIV_EINIT, kiv_pollset_wakeup(set));
    ASSERT_KIV_OK(kiv_pollset_destroy(set));
}

INSTANTIATE_TEST_SUITE_P(Providers, Pollset,
                         ::testing::Values(Provider{KIV_POLLSET_SELECT, "select"},
                                           Provider{KIV_POLLSET_POLL, "poll"},
                                           Provider{KIV_POLLSET_IOCP, "iocp"}),
                         [](const ::testing::TestParamInfo<Provider> &param) {
                             return std::string(param.param.name);
                         });

}  // namespace
