// Choosing a provider and the fall-back to the default method, the method
// names, which methods make poll-callback sets, and the one-shot kiv_poll
// over a caller's array.
#include <thread>

#include "sockets.h"

namespace {

using poll_test::Clock;
using poll_test::ms_since;
using poll_test::socket_fd;

// Adds nothing to PoolTest, which supplies the pool used below. The separate name groups the tests
// that create sets, while OneShot groups those that call kiv_poll on an array.
class Methods : public kiv_test::PoolTest {};

TEST_F(Methods, ProviderChoiceAndFallBack) {
    // The expected provider depends on the running system, so WSAPoll is looked up at run time.
    // GetModuleHandleA does not load a library, so ws2_32.dll must already be in the process.
    const bool have_wsapoll = GetProcAddress(GetModuleHandleA("ws2_32.dll"), "WSAPoll") != nullptr;
    struct Case {
        const char *name;
        kiv_uint32_t flags;
        // Held as an int so that the table can also carry 4, which names no method; the cast
        // happens at the call.
        int method;
        kiv_status_t status;
        // A null provider means that creation must fail and leave no set.
        const char *provider;
    };
    const char *preferred = have_wsapoll ? "poll" : "select";
    // Asking for the default and falling back to it can end differently: with WSAPoll present,
    // KIV_POLLSET_DEFAULT gives "poll", but the unknown method 4 gives "select". Without WSAPoll,
    // KIV_POLLSET_POLL gives "select", or KIV_ENOTIMPL once KIV_POLLSET_NODEFAULT is set.
    const Case cases[] = {
        {"default", 0, KIV_POLLSET_DEFAULT, KIV_SUCCESS, preferred},
        {"default, wakeable", KIV_POLLSET_WAKEABLE, KIV_POLLSET_DEFAULT, KIV_SUCCESS, preferred},
        {"select", 0, KIV_POLLSET_SELECT, KIV_SUCCESS, "select"},
        {"poll", 0, KIV_POLLSET_POLL, KIV_SUCCESS, preferred},
        {"poll, no default", KIV_POLLSET_NODEFAULT, KIV_POLLSET_POLL,
         have_wsapoll ? KIV_SUCCESS : KIV_ENOTIMPL, have_wsapoll ? "poll" : nullptr},
        {"no such method", 0, 4, KIV_SUCCESS, "select"},
        {"no such method, no default", KIV_POLLSET_NODEFAULT, 4, KIV_ENOTIMPL, nullptr},
        {"completion port", 0, KIV_POLLSET_IOCP, KIV_SUCCESS, "iocp"},
        {"completion port, wakeable, no default", KIV_POLLSET_WAKEABLE | KIV_POLLSET_NODEFAULT,
         KIV_POLLSET_IOCP, KIV_SUCCESS, "iocp"},
        // Only the completion-port provider makes thread-safe sets.
        {"thread-safe", KIV_POLLSET_THREADSAFE, KIV_POLLSET_DEFAULT, KIV_SUCCESS, "iocp"},
        {"thread-safe completion port", KIV_POLLSET_THREADSAFE | KIV_POLLSET_NODEFAULT, KIV_POLLSET_IOCP,
         KIV_SUCCESS, "iocp"},
        {"thread-safe select", KIV_POLLSET_THREADSAFE, KIV_POLLSET_SELECT, KIV_ENOTIMPL, nullptr},
        {"thread-safe poll, no default", KIV_POLLSET_THREADSAFE | KIV_POLLSET_NODEFAULT, KIV_POLLSET_POLL,
         KIV_ENOTIMPL, nullptr},
        {"thread-safe, no such method", KIV_POLLSET_THREADSAFE, 4, KIV_ENOTIMPL, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-null dummy, so the null check after a refused creation shows that the
        // call itself cleared the pointer.
        kiv_pollset_t *set = reinterpret_cast<kiv_pollset_t *>(1);
        EXPECT_KIV_STATUS(c.status, kiv_pollset_create_ex(&set, 4, pool, c.flags,
                                                          static_cast<kiv_pollset_method_e>(c.method)));
        if (c.provider == nullptr) {
            EXPECT_EQ(set, nullptr);
        } else {
            // Must be an ASSERT, because the next line hands the set to kiv_pollset_method_name.
            ASSERT_NE(set, nullptr);
            EXPECT_STREQ(kiv_pollset_method_name(set), c.provider);
        }
    }
    kiv_pollset_t *set = nullptr;
    ASSERT_KIV_OK(kiv_pollset_create(&set, 4, pool, 0));
    EXPECT_STREQ(kiv_pollset_method_name(set), preferred);
    EXPECT_STREQ(kiv_poll_method_defname(), "select");
    // The skip comes last, so every check above has already run; it only makes visible in the
    // results that the "poll" provider was not exercised.
    if (!have_wsapoll) {
        GTEST_SKIP() << "the system has no WSAPoll: the \"poll\" provider cannot be had";
    }
}

TEST_F(Methods, WakeUpNeedsAWakeableSet) {
    kiv_pollset_t *set = nullptr;
    ASSERT_KIV_OK(kiv_pollset_create(&set, 4, pool, 0));
    // The set was created with flags 0, so without KIV_POLLSET_WAKEABLE the wake-up has to be
    // refused.
    EXPECT_KIV_STATUS(KIV_EINIT, kiv_pollset_wakeup(set));
    EXPECT_KIV_OK(kiv_pollset_destroy(set));
}

TEST_F(Methods, PollCallbackSetsComeFromTheCompletionPort) {
    // Seven methods times five flag values give 35 combinations. For example, method 99 with 0x4
    // is made through the fall-back, but with 0x15 it is refused, since 0x15 contains the 0x10 bit
    // that forbids it.
    for (int method : {0, 1, 2, 4, 5, 6, 99}) {
        for (kiv_uint32_t flags : {0u, 0x1u, 0x4u, 0x10u, 0x15u}) {
            SCOPED_TRACE(testing::Message() << "method " << method << " flags " << flags);
            // Every method falls back to the completion port, unless the
            // caller forbids the fall-back from another method.
            const bool made = method == KIV_POLLSET_DEFAULT || method == KIV_POLLSET_IOCP || !(flags & 0x10u);
            // The non-null dummy lets the check below catch a failed call that leaves the output
            // pointer as it was.
            kiv_pollcb_t *cb = reinterpret_cast<kiv_pollcb_t *>(1);
            EXPECT_KIV_STATUS(
                made ? KIV_SUCCESS : KIV_ENOTIMPL,
                kiv_pollcb_create_ex(&cb, 8, pool, flags, static_cast<kiv_pollset_method_e>(method)));
            EXPECT_EQ(cb != nullptr, made);
        }
    }
    kiv_pollcb_t *cb = nullptr;
    EXPECT_KIV_OK(kiv_pollcb_create(&cb, 8, pool, 0));
    EXPECT_NE(cb, nullptr);
    // Without a set the other calls refuse instead of crashing.
    kiv_pollfd_t fd{};
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_pollcb_add(nullptr, &fd));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_pollcb_remove(nullptr, &fd));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_pollcb_poll(nullptr, 0, nullptr, nullptr));
}

class OneShot : public kiv_test::PoolTest {};

TEST_F(OneShot, NothingToWaitOn) {
    // Here and in the tests below, 7 is a count that no call should produce, so a later 0 proves
    // that kiv_poll wrote it.
    kiv_int32_t n = 7;
    EXPECT_KIV_OK(kiv_poll(nullptr, 0, &n, 0));
    EXPECT_EQ(n, 0);
    n = 7;
    const auto start = Clock::now();
    // Timeouts are in microseconds and ms_since gives milliseconds: 20000 is 20 ms, and the bound
    // of 19 leaves 1 ms for timer rounding. An empty array must still sleep for the timeout,
    // whereas a timeout of 0 above returns success at once.
    EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_poll(nullptr, 0, &n, 20000));
    EXPECT_GE(ms_since(start), 19.0);
    EXPECT_EQ(n, 0);
}

TEST_F(OneShot, ReadinessAndTheEndOfTheArray) {
    poll_test::Pair p = poll_test::tcp_pair(pool);
    poll_test::Pair q = poll_test::tcp_pair(pool);
    kiv_pollfd_t fds[3] = {
        socket_fd(p.a, KIV_POLLIN, nullptr, pool), {}, socket_fd(q.a, KIV_POLLIN, nullptr, pool)};
    // Ends the array at index 1, so fds[2] stays out of the wait although the calls below pass a
    // count of 3.
    fds[1].desc_type = KIV_NO_DESC;
    kiv_int32_t n = 7;
    const auto start = Clock::now();
    EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_poll(fds, 3, &n, 50000));
    EXPECT_GE(ms_since(start), 49.0);
    EXPECT_EQ(n, 0);
    // Only the descriptors before the first KIV_NO_DESC take part.
    poll_test::send_bytes(q.b, "q");
    // Gives the byte time to reach q.a. Otherwise the timeout that follows could mean late
    // delivery and not that the entry was ignored.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_poll(fds, 3, &n, 0));
    poll_test::send_bytes(p.b, "p");
    // A marker that no poll result should equal, so finding it afterwards shows that the entry
    // beyond the end was not written, not even with 0.
    fds[2].returned = 99;
    ASSERT_KIV_OK(kiv_poll(fds, 3, &n, 5000000));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fds[0].returned, KIV_POLLIN);
    EXPECT_EQ(fds[2].returned, 99);  // untouched
    // Reported events are the ones asked for.
    kiv_pollfd_t both[2] = {socket_fd(p.a, KIV_POLLOUT, nullptr, pool),
                            socket_fd(p.a, KIV_POLLIN, nullptr, pool)};
    // The byte sent earlier was never read, so p.a is both readable and writable. The same socket
    // fills two entries, and each is counted and gets only its own requested event.
    ASSERT_KIV_OK(kiv_poll(both, 2, &n, 5000000));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(both[0].returned, KIV_POLLOUT);
    EXPECT_EQ(both[1].returned, KIV_POLLIN);
}

TEST_F(OneShot, FilesAreRefusedAndTheCountIsAlwaysSet) {
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_file_t *in = nullptr;
    kiv_file_t *out = nullptr;
    ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
    // The first entry is writable at once, so a count of 0 below shows that the file entry fails
    // the whole call, ready sockets included.
    kiv_pollfd_t fds[2] = {socket_fd(p.a, KIV_POLLOUT, nullptr, pool), {}};
    fds[1].desc_type = KIV_POLL_FILE;
    fds[1].requested = KIV_POLLIN;
    fds[1].desc.f = in;
    kiv_int32_t n = 7;
    EXPECT_KIV_STATUS(KIV_EBADF, kiv_poll(fds, 2, &n, 0));
    EXPECT_EQ(n, 0);
}

// A closed socket in the array does not make the whole wait fail: the
// others are reported, and it is, with KIV_POLLNVAL, as WSAPoll does.
TEST_F(OneShot, AClosedSocketIsReportedBesideTheReadyOnes) {
    poll_test::Pair p = poll_test::tcp_pair(pool);
    poll_test::Pair q = poll_test::tcp_pair(pool);
    kiv_pollfd_t fds[3] = {socket_fd(p.a, KIV_POLLIN, nullptr, pool),
                           socket_fd(q.a, KIV_POLLIN, nullptr, pool),
                           socket_fd(poll_test::idle_udp(pool), KIV_POLLIN, nullptr, pool)};
    ASSERT_KIV_OK(kiv_socket_close(p.a));
    poll_test::send_bytes(q.b, "q");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kiv_int32_t n = 7;
    ASSERT_KIV_OK(kiv_poll(fds, 3, &n, 5000000));
    // The closed socket counts as a reported entry beside the readable one, 1 + 1 = 2; the idle
    // UDP socket adds nothing and has its result set to 0.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(fds[0].returned, KIV_POLLNVAL);
    EXPECT_EQ(fds[1].returned, KIV_POLLIN);
    EXPECT_EQ(fds[2].returned, 0);
    // Alone, it ends the wait at once (well before the timeout).
    const auto start = Clock::now();
    // A count of 1 leaves only the closed socket in the wait. The timeout is 30 s, so finishing in
    // under 20 s shows that the call did not wait it out.
    ASSERT_KIV_OK(kiv_poll(fds, 1, &n, 30000000));
    EXPECT_LT(ms_since(start), 20000.0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fds[0].returned, KIV_POLLNVAL);
}

TEST_F(OneShot, ADescriptorWithoutItsSocketIsRefused) {
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t fds[2] = {socket_fd(p.a, KIV_POLLOUT, nullptr, pool), {}};
    fds[1].desc_type = KIV_POLL_SOCKET;
    fds[1].requested = KIV_POLLIN;
    // Unlike a closed socket, which is reported as KIV_POLLNVAL, a null socket pointer makes the
    // whole call fail, even with a writable socket in front of it.
    fds[1].desc.s = nullptr;
    kiv_int32_t n = 7;
    EXPECT_KIV_STATUS(KIV_EBADF, kiv_poll(fds, 2, &n, 0));
    EXPECT_EQ(n, 0);
}

TEST_F(OneShot, MoreSocketsThanTheSetsHoldAreRefused) {
    // 1030 different sockets for reading; the last is readable. Leaving it
    // out would wait for the whole timeout and report nothing.
    std::vector<kiv_pollfd_t> fds;
    for (int i = 0; i < 1029; ++i) {
        fds.push_back(socket_fd(poll_test::idle_udp(pool), KIV_POLLIN, nullptr, pool));
    }
    poll_test::Pair p = poll_test::tcp_pair(pool);
    poll_test::send_bytes(p.b, "late");
    fds.push_back(socket_fd(p.a, KIV_POLLIN, nullptr, pool));
    kiv_int32_t n = 7;
    // The array holds 1029 idle sockets plus the readable one. The refusal must be KIV_EINVAL and
    // not KIV_TIMEUP, which a silently dropped last entry would give after 100 ms.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_poll(fds.data(), static_cast<kiv_int32_t>(fds.size()), &n, 100000));
    EXPECT_EQ(n, 0);
    // 1024 fit, and the readable one among them is found.
    fds.erase(fds.begin(), fds.end() - 1024);
    ASSERT_KIV_OK(kiv_poll(fds.data(), 1024, &n, 5000000));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(fds.back().returned, KIV_POLLIN);
    // The same socket many times takes one place in a set.
    std::vector<kiv_pollfd_t> same(2000, socket_fd(p.a, KIV_POLLIN, nullptr, pool));
    // The limit applies to different sockets, not to entries, so 2000 entries pass where 1030
    // sockets did not. The count is still per entry, hence 2000.
    ASSERT_KIV_OK(kiv_poll(same.data(), 2000, &n, 5000000));
    EXPECT_EQ(n, 2000);
}

TEST_F(OneShot, HugeTimeoutsStillWait) {
    poll_test::Pair p = poll_test::tcp_pair(pool);
    kiv_pollfd_t fd = socket_fd(p.a, KIV_POLLIN, nullptr, pool);
    // The lambda holds p by reference, so the thread has to be joined before p goes out of scope.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        poll_test::send_bytes(p.b, "x");
    });
    kiv_int32_t n = 0;
    const auto start = Clock::now();
    // The timeout is the largest signed 64-bit value, so adding any positive current time to it
    // would overflow. EXPECT is used because an ASSERT that failed here would return before the
    // join, and destroying a joinable std::thread terminates the program.
    EXPECT_KIV_OK(kiv_poll(&fd, 1, &n, 0x7FFFFFFFFFFFFFFF));
    late.join();
    EXPECT_GE(ms_since(start), 90.0);
    // n started at 0, so 1 shows that the wait lasted until the late byte was seen.
    EXPECT_EQ(n, 1);
}

}  // namespace
