// Data over loopback: plain, gather and datagram transfer, and sendfile
// with headers and trailers, every byte checked on the receiving side.
#include <winsock2.h>

#include <windows.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv_test.h"
#include "loopback.h"
#include "network/sendfile_internal.h"
#include "network/socket_internal.h"

namespace {

using kiv_test::Pair;

// The same length and seed give the same bytes on every run, and a shorter result is a prefix of a
// longer one with that seed. A byte that is lost, doubled or moved therefore shows up in a plain
// string comparison.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The multiplication spreads neighbouring seeds far apart, and the + 1 lets seed 0 start from
    // a state other than zero.
    unsigned x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low byte of such a generator repeats every 256 steps,
        // which would hide data shifted by a multiple of 256.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Reads exactly n bytes on another thread while the caller sends.
class Reader {
public:
    // The thread is started in the body, when the buffer, count and status are already
    // initialised. It works through this, so the object must stay in place until finish() has
    // joined it.
    Reader(kiv_socket_t *s, std::size_t n) : buf_(n, '\0') {
        thread_ =
            std::thread([this, s] { status_ = kiv_test::recv_all(s, buf_.data(), buf_.size(), &got_); });
    }
    // Call this exactly once. The join has to come before status_ and got_ are read, since the
    // other thread writes both; a second join would throw, and destroying a thread that is still
    // joinable ends the process.
    std::string finish() {
        thread_.join();
        EXPECT_KIV_OK(status_);
        // Cut to the bytes that arrived, so a short transfer gives a shorter string and not one
        // padded with NULs.
        return buf_.substr(0, got_);
    }

private:
    std::string buf_;
    kiv_size_t got_ = 0;
    // Starts as an error, so finish() can pass only if recv_all stored a success.
    kiv_status_t status_ = KIV_EGENERAL;
    std::thread thread_;
};

class TransferTest : public kiv_test::PoolTest {
protected:
    // The base runs first because the pair is made in its pool. A fatal failure here makes the
    // framework skip the test body.
    void SetUp() override {
        PoolTest::SetUp();
        ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
        // A stuck test must end: every receive here is bounded.
        ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 20000000));
        // Timeouts are in microseconds, so this is 20 seconds; tests that want a time-out set a
        // shorter one themselves.
        ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 20000000));
    }
    Pair p;
};

TEST_F(TransferTest, LargeTransferByteForByte) {
    // 3145745 bytes: the odd 17 at the end makes the last piece a partial one for any power-of-two
    // block size.
    const std::string data = pattern(3 * 1024 * 1024 + 17, 1);
    // The reader has to run beside the sender, because this much data would fill the socket
    // buffers and stall a send that nobody drains.
    Reader reader(p.server, data.size());
    ASSERT_KIV_OK(kiv_test::send_all(p.client, data.data(), data.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(reader.finish() == data);
}

TEST_F(TransferTest, RecvAfterPeerClosedIsEof) {
    ASSERT_KIV_OK(kiv_socket_close(p.client));
    char buf[8];
    kiv_size_t n = sizeof buf;
    // The length goes in as the room in the buffer and comes back as the bytes received, here 0
    // together with the end-of-file status.
    EXPECT_KIV_STATUS(KIV_EOF, kiv_socket_recv(p.server, buf, &n));
    EXPECT_EQ(n, 0u);
}

// No room means no bytes, which is not the end of the input: a caller
// whose buffer is full must not take a live connection for a closed one
// (the system answers a zero-byte read with 0 as soon as data waits, and
// otherwise waits for data).
TEST_F(TransferTest, EmptyBufferIsNotEndOfInput) {
    ASSERT_KIV_OK(kiv_test::send_all(p.client, "abc", 3));
    char buf[8];
    // The data has arrived once a peek sees it.
    for (int i = 0; i < 2000 && recv(p.server->os_sock, buf, 1, MSG_PEEK) != 1; ++i) {
        Sleep(1);
    }
    const ULONGLONG start = GetTickCount64();
    kiv_size_t n = 0;
    EXPECT_KIV_OK(kiv_socket_recv(p.server, buf, &n));
    EXPECT_EQ(n, 0u);
    auto *from = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
    from->pool = pool;
    n = 0;
    EXPECT_KIV_OK(kiv_socket_recvfrom(from, p.server, 0, buf, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_LT(GetTickCount64() - start, 5000u);
    // The connection is untouched: the data is all there, and the end
    // still reads as the end.
    kiv_size_t got = 0;
    ASSERT_KIV_OK(kiv_test::recv_all(p.server, buf, 3, &got));
    EXPECT_EQ(std::string(buf, 3), "abc");
    ASSERT_KIV_OK(kiv_socket_close(p.client));
    n = sizeof buf;
    EXPECT_KIV_STATUS(KIV_EOF, kiv_socket_recv(p.server, buf, &n));
}

TEST_F(TransferTest, GatherOnStackAndAllocated) {
    for (const int count : {1, 50, 51, 300}) {
        SCOPED_TRACE(count);
        std::vector<std::string> parts;
        std::vector<kiv_iovec_t> vec;
        std::string all;
        for (int i = 0; i < count; ++i) {
            // Lengths cycle from 1 to 7: part 6 has 7 bytes and part 7 has 1 again, so 50 parts
            // make 7 * 28 + 1 = 197 bytes. The index is also the seed, which makes swapped parts
            // differ.
            parts.push_back(pattern(static_cast<std::size_t>(1 + i % 7), static_cast<unsigned>(i)));
        }
        // A second loop, because vec keeps pointers into the strings. Taken while parts was still
        // growing, they could dangle: a reallocation moves the strings, and short ones carry their
        // characters inside the object.
        for (std::string &s : parts) {
            vec.push_back({s.data(), s.size()});
            all += s;
        }
        Reader reader(p.server, all.size());
        kiv_size_t sent = 0;
        ASSERT_KIV_OK(kiv_socket_sendv(p.client, vec.data(), count, &sent));
        EXPECT_EQ(sent, all.size());
        EXPECT_TRUE(reader.finish() == all);
    }
}

TEST_F(TransferTest, GatherRefusesBadCounts) {
    char byte = 'x';
    kiv_iovec_t one{&byte, 1};
    // Only one element exists behind the pointer, so these counts must be refused before the array
    // is walked.
    for (const kiv_int32_t count : {-1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(count);
        // Starts at 99 so that the 0 expected below proves the call wrote the count even though it
        // refused the request.
        kiv_size_t sent = 99;
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv_socket_sendv(p.client, &one, count, &sent));
        EXPECT_EQ(sent, 0u);
    }
    kiv_size_t sent = 99;
    // A count of zero is not an error: it succeeds and reports nothing sent.
    EXPECT_KIV_OK(kiv_socket_sendv(p.client, &one, 0, &sent));
    EXPECT_EQ(sent, 0u);
}

TEST_F(TransferTest, FailedSendReportsTheWinsockError) {
    kiv_os_sock_t native = INVALID_SOCKET;
    ASSERT_KIV_OK(kiv_os_sock_get(&native, p.client));
    ASSERT_KIV_OK(kiv_socket_shutdown(p.client, KIV_SHUTDOWN_WRITE));
    kiv_size_t n = 4;
    // Winsock refuses a send after the sending side was shut down. The 4 passed in must come back
    // as 0, so a caller adding up lengths does not count the failed send.
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAESHUTDOWN), kiv_socket_send(p.client, "data", &n));
    EXPECT_EQ(n, 0u);
}

class DatagramTest : public kiv_test::PoolTest {};

TEST_F(DatagramTest, SendToAndRecvFrom) {
    kiv_sockaddr_t *here = kiv_test::numeric_addr("127.0.0.1", KIV_INET, 0, pool);
    kiv_socket_t *a = nullptr;
    kiv_socket_t *b = nullptr;
    ASSERT_KIV_OK(kiv_socket_create(&a, KIV_INET, KIV_SOCK_DGRAM, KIV_PROTO_UDP, pool));
    ASSERT_KIV_OK(kiv_socket_create(&b, KIV_INET, KIV_SOCK_DGRAM, KIV_PROTO_UDP, pool));
    ASSERT_KIV_OK(kiv_socket_bind(a, here));
    kiv_sockaddr_t *b_here = kiv_test::numeric_addr("127.0.0.1", KIV_INET, 0, pool);
    ASSERT_KIV_OK(kiv_socket_bind(b, b_here));
    kiv_sockaddr_t *to_a = nullptr;
    kiv_sockaddr_t *b_addr = nullptr;
    // Asked for after the bind, because the port was left to the system and is known only now.
    // Socket b is bound as well, so that its address can be compared with the sender's address
    // that a receives.
    ASSERT_KIV_OK(kiv_socket_addr_get(&to_a, KIV_LOCAL, a));
    ASSERT_KIV_OK(kiv_socket_addr_get(&b_addr, KIV_LOCAL, b));
    // UDP does not promise delivery, so a lost datagram must end the test after 5 seconds and not
    // hang it.
    ASSERT_KIV_OK(kiv_socket_timeout_set(a, 5000000));

    kiv_size_t n = 5;
    ASSERT_KIV_OK(kiv_socket_sendto(b, to_a, 0, "hello", &n));
    EXPECT_EQ(n, 5u);
    auto *from = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
    // The structure comes zeroed from the pool and its pool field is set by hand before recvfrom
    // fills in the sender.
    from->pool = pool;
    char buf[16];
    n = sizeof buf;
    ASSERT_KIV_OK(kiv_socket_recvfrom(from, a, 0, buf, &n));
    EXPECT_EQ(std::string(buf, n), "hello");
    EXPECT_EQ(from->port, b_addr->port);
    EXPECT_EQ(from->family, KIV_INET);
    EXPECT_TRUE(kiv_sockaddr_equal(from, b_addr));

    // An empty datagram is a datagram: success with no bytes.
    n = 0;
    ASSERT_KIV_OK(kiv_socket_sendto(b, to_a, 0, "", &n));
    n = sizeof buf;
    // UDP keeps message boundaries, so zero bytes here mean an empty message; on a stream the same
    // count comes with KIV_EOF.
    EXPECT_KIV_OK(kiv_socket_recvfrom(from, a, 0, buf, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(from->port, b_addr->port);
}

TEST(Collapse, BufferBytesAreBounded) {
    char buf[4096];
    char a[4000];
    char b[200];
    char *out = nullptr;
    kiv_size_t len = 0;
    // 4000 + 96 is exactly the 4096 bytes of buf, the largest sum that is still copied; one more
    // byte below gives KIV_INCOMPLETE and a length of 0.
    kiv_iovec_t fits[] = {{a, 4000}, {b, 96}};
    EXPECT_KIV_OK(kiv::collapse_iovec(&out, &len, fits, 2, buf, sizeof buf));
    EXPECT_EQ(out, buf);
    EXPECT_EQ(len, 4096u);
    kiv_iovec_t over[] = {{a, 4000}, {b, 97}};
    EXPECT_KIV_STATUS(KIV_INCOMPLETE, kiv::collapse_iovec(&out, &len, over, 2, buf, sizeof buf));
    EXPECT_EQ(len, 0u);
    // Lengths whose sum wraps around to a small number do not "fit".
    kiv_iovec_t wrap[] = {{a, 0xFFFFFFFFu}, {b, 2}};
    // In 32 bits 0xFFFFFFFF + 2 comes to 1, which would pass a check made on the sum alone and
    // start a copy far beyond both arrays.
    EXPECT_KIV_STATUS(KIV_INCOMPLETE, kiv::collapse_iovec(&out, &len, wrap, 2, buf, sizeof buf));
    // A single element is passed through, whatever its length.
    kiv_iovec_t single[] = {{a, 5000}};
    // The result points at the element itself and not into buf. Nothing is copied, which is why a
    // length of 5000 may be given for a 4000-byte array.
    EXPECT_KIV_OK(kiv::collapse_iovec(&out, &len, single, 1, buf, sizeof buf));
    EXPECT_EQ(out, a);
    EXPECT_EQ(len, 5000u);
}

// Whether the list fits is what collapsing it says; its bytes add up past
// 32 bits.
TEST(Collapse, FitsAgreesWithCollapsing) {
    char buf[4096];
    char a[4000];
    char b[200];
    struct Case {
        std::vector<kiv_iovec_t> vec;
        kiv_size_t room;
    };
    const Case cases[] = {
        {{{a, 4000}, {b, 96}}, 4096},       {{{a, 4000}, {b, 97}}, 4096}, {{{a, 4000}}, 10},
        {{{a, 0xFFFFFFFFu}, {b, 2}}, 4096}, {{{a, 10}, {b, 10}}, 20},     {{{a, 10}, {b, 10}}, 19},
    };
    for (const Case &c : cases) {
        char *out = nullptr;
        kiv_size_t len = 0;
        const int n = static_cast<int>(c.vec.size());
        EXPECT_EQ(kiv::iovec_fits(c.vec.data(), n, c.room),
                  kiv::collapse_iovec(&out, &len, c.vec.data(), n, buf, c.room) == KIV_SUCCESS);
    }
    const kiv_iovec_t huge[] = {{a, 0xFFFFFFFFu}, {b, 2}};
    EXPECT_EQ(kiv::iovec_bytes(huge, 2), 0x100000001ULL);
}

// The TransmitFile path carries the trailers (and a disconnect) only on
// the segment that covers the end of the count; a file that ends segments
// before it ends the transfer early. The copying path keeps that rule.
TEST(SendfileRules, TransmitEndsEarlyWhereTheFileEndsBeforeTheLastSegment) {
    struct Case {
        kiv_size_t count;
        kiv_uint64_t avail;
        bool early;
    };
    const Case cases[] = {
        {1000, 0, false},        {65536, 0, false},       {65537, 0, true},        {65537, 1, true},
        {65537, 65536, false},   {131072, 65536, false},  {131073, 65536, true},   {200000, 70000, true},
        {200000, 134464, true},  {200000, 196608, false}, {200000, 200000, false}, {0xFFFFFFFFu, 1000, true},
        {200000, 300000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.avail));
        EXPECT_EQ(kiv::transmit_ends_early(c.count, c.avail), c.early);
    }
}

// ---------------------------------------------------------------------------
// sendfile, on both of its paths: every test runs once with TransmitFile and
// once with the copying path (forced through this program's own build of
// the sendfile code; the DLL's kiv_socket_sendfile chooses by itself).

using kiv::SendfilePath;

std::string path_name(const ::testing::TestParamInfo<SendfilePath> &info) {
    return info.param == SendfilePath::kTransmitFile ? "TransmitFile" : "Copying";
}

class SendfileTest : public TransferTest, public ::testing::WithParamInterface<SendfilePath> {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        kiv::sendfile_force_path(GetParam());
        char dir[MAX_PATH];
        ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
        path_ = std::string(dir) + "kiv-sendfile-" + std::to_string(GetCurrentProcessId()) + ".bin";
    }
    void TearDown() override {
        kiv::sendfile_force_path(SendfilePath::kChosen);
        DeleteFileA(path_.c_str());
        TransferTest::TearDown();
    }

    // The file opened for sendfile (overlapped) or plainly for reading.
    kiv_file_t *file_with(const std::string &content, kiv_int32_t flags = KIV_FOPEN_SENDFILE_ENABLED) {
        HANDLE h =
            CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        if (!content.empty()) {
            EXPECT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
        }
        CloseHandle(h);
        kiv_file_t *f = nullptr;
        EXPECT_KIV_OK(kiv_file_open(&f, path_.c_str(), KIV_FOPEN_READ | flags, KIV_FPROT_OS_DEFAULT, pool));
        return f;
    }

    // kiv_socket_sendfile on this test's path.
    static kiv_status_t sendfile(kiv_socket_t *sock, kiv_file_t *file, kiv_hdtr_t *hdtr, kiv_off_t *offset,
                                 kiv_size_t *len, kiv_int32_t flags) {
        return kiv::socket_sendfile(sock, file, hdtr, offset, len, flags);
    }
    bool copying() const { return GetParam() == SendfilePath::kCopying; }

    std::string path_;
};

INSTANTIATE_TEST_SUITE_P(Paths, SendfileTest,
                         ::testing::Values(SendfilePath::kTransmitFile, SendfilePath::kCopying), path_name);

struct Lists {
    std::vector<std::string> headers, trailers;
};

std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) {
        s += x;
    }
    return s;
}

// The gather lists of a kiv_hdtr_t over the strings of l.
struct Hdtr {
    explicit Hdtr(const Lists &l) : hs(l.headers), ts(l.trailers) {
        for (std::string &s : hs) {
            hv.push_back({s.data(), s.size()});
        }
        for (std::string &s : ts) {
            tv.push_back({s.data(), s.size()});
        }
        hdtr = {hv.data(), static_cast<kiv_int32_t>(hv.size()), tv.data(),
                static_cast<kiv_int32_t>(tv.size())};
    }
    std::vector<std::string> hs, ts;
    std::vector<kiv_iovec_t> hv, tv;
    kiv_hdtr_t hdtr;
};

TEST_P(SendfileTest, HeadersFileTrailersAroundTheBufferAndSegments) {
    // Around the header buffer, TransmitFile's segment and the copying
    // path's piece.
    const std::vector<std::size_t> file_sizes = {1,      4095,   4096,   65535,  65536,  65537,
                                                 131072, 200000, 262143, 262144, 262145, 600000};
    const std::vector<Lists> lists = {
        {{}, {}},
        {{"HTTP/1.1 200 OK\r\n", "\r\n"}, {"-- end --"}},
        {{std::string(4000, 'h'), std::string(96, 'H')}, {}},            // headers fill the buffer exactly
        {{std::string(4000, 'h'), std::string(97, 'H')}, {"t1", "t2"}},  // one byte over: a gather send
        {{std::string(5000, 'h')}, {"tail-one", "tail-two"}},            // one long header, no copy
        {{"a", "b"}, {std::string(4095, 't'), "u"}},                     // trailers fill what is left
        {{"a", "b"}, {std::string(4095, 't'), "uv"}},                    // trailers one over: sent after
    };
    unsigned seed = 1;
    for (const kiv_int32_t open_flags : {KIV_FOPEN_SENDFILE_ENABLED, 0}) {
        for (const std::size_t size : file_sizes) {
            for (const Lists &l : lists) {
                SCOPED_TRACE(std::string(open_flags ? "overlapped" : "plain") + " file " +
                             std::to_string(size) + ", headers " + std::to_string(join(l.headers).size()) +
                             ", trailers " + std::to_string(join(l.trailers).size()));
                const std::string content = pattern(size + 100, ++seed);
                kiv_file_t *f = file_with(content, open_flags);
                ASSERT_NE(f, nullptr);
                Hdtr h(l);
                // From offset 50: the segments must follow the offset.
                const std::string expected = join(h.hs) + content.substr(50, size) + join(h.ts);
                Reader reader(p.server, expected.size());
                kiv_off_t offset = 50;
                kiv_size_t len = size;
                ASSERT_KIV_OK(sendfile(p.client, f, &h.hdtr, &offset, &len, 0));
                EXPECT_EQ(len, expected.size());
                EXPECT_EQ(offset, 50);  // the caller's offset is not moved
                const std::string got = reader.finish();
                ASSERT_EQ(got.size(), expected.size());
                EXPECT_TRUE(got == expected);
                ASSERT_KIV_OK(kiv_file_close(f));
            }
        }
    }
}

TEST_P(SendfileTest, NoFileBytes) {
    kiv_file_t *f = file_with("ignored");
    std::string h1 = "head1", h2 = "head2", t1 = "trail";
    kiv_iovec_t hv[] = {{h1.data(), h1.size()}, {h2.data(), h2.size()}};
    kiv_iovec_t tv[] = {{t1.data(), t1.size()}};
    kiv_hdtr_t hdtr{hv, 2, tv, 1};
    Reader reader(p.server, 15);
    kiv_off_t offset = 0;
    kiv_size_t len = 0;
    ASSERT_KIV_OK(sendfile(p.client, f, &hdtr, &offset, &len, 0));
    EXPECT_EQ(len, 15u);
    EXPECT_EQ(reader.finish(), "head1head2trail");
    len = 0;
    EXPECT_KIV_OK(sendfile(p.client, f, nullptr, &offset, &len, 0));
    EXPECT_EQ(len, 0u);
}

TEST_P(SendfileTest, CountBeyondTheFileSendsTheTrailersOnce) {
    // Counts past the end of the file: within the last segment, and several
    // segments past it (the file ends in a call that does not carry the
    // trailers), on files around a segment and a piece.
    for (const kiv_size_t count :
         {kiv_size_t{5000}, kiv_size_t{200000}, kiv_size_t{700000}, kiv_size_t{0xFFFFFFFFu}}) {
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{1000}, std::size_t{70000}, std::size_t{300000}}) {
            SCOPED_TRACE("count " + std::to_string(count) + ", file " + std::to_string(size));
            Pair q;
            ASSERT_KIV_OK(kiv_test::make_pair(&q, pool));
            ASSERT_KIV_OK(kiv_socket_timeout_set(q.server, 20000000));
            const std::string content = pattern(size, 3);
            kiv_file_t *f = file_with(content);
            std::string h1 = "<header>", t1 = "<trailer>";
            kiv_iovec_t hv[] = {{h1.data(), h1.size()}};
            kiv_iovec_t tv[] = {{t1.data(), t1.size()}};
            kiv_hdtr_t hdtr{hv, 1, tv, 1};
            const std::string expected = h1 + content.substr(0, count) + t1;
            Reader reader(q.server, expected.size());
            kiv_off_t offset = 0;
            kiv_size_t len = count;
            ASSERT_KIV_OK(sendfile(q.client, f, &hdtr, &offset, &len, 0));
            // Nothing follows: the trailers went once.
            ASSERT_KIV_OK(kiv_socket_shutdown(q.client, KIV_SHUTDOWN_WRITE));
            EXPECT_TRUE(reader.finish() == expected);
            EXPECT_EQ(len, expected.size());
            char extra[16];
            kiv_size_t n = sizeof extra;
            EXPECT_KIV_STATUS(KIV_EOF, kiv_socket_recv(q.server, extra, &n));
            ASSERT_KIV_OK(kiv_file_close(f));
        }
    }
}

TEST_P(SendfileTest, TimeoutCancelsAndCountsWhatWentOut) {
    // Far more than the socket buffers hold, with nobody reading: the wait
    // runs out while the system still sends.
    const std::string content = pattern(32 * 1024 * 1024, 7);
    kiv_file_t *f = file_with(content);
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 200000));
    kiv_off_t offset = 0;
    kiv_size_t len = static_cast<kiv_size_t>(content.size());
    const ULONGLONG start = GetTickCount64();
    const kiv_status_t rv = sendfile(p.client, f, nullptr, &offset, &len, 0);
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (rv == KIV_SUCCESS) {
        GTEST_SKIP() << "the socket buffers here took all " << len << " bytes without a reader";
    }
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WAIT_TIMEOUT), rv);
    ASSERT_TRUE(KIV_STATUS_IS_TIMEUP(rv)) << kiv_test::describe(rv);
    EXPECT_LT(len, content.size());
    EXPECT_LT(elapsed, 10000u);

    // The receiver gets exactly the bytes reported, and they are the file's
    // first bytes.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 500000));
    std::string got;
    std::vector<char> buf(65536);
    for (int i = 0; i < 10000; ++i) {
        kiv_size_t n = buf.size();
        const kiv_status_t r = kiv_socket_recv(p.server, buf.data(), &n);
        if (r != KIV_SUCCESS) {
            EXPECT_TRUE(KIV_STATUS_IS_TIMEUP(r)) << kiv_test::describe(r);
            break;
        }
        got.append(buf.data(), n);
    }
    ASSERT_EQ(got.size(), len);
    EXPECT_TRUE(got == content.substr(0, got.size()));

    // The socket is usable for the next transfer.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 20000000));
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 20000000));
    Reader reader(p.server, 1000);
    offset = 0;
    len = 1000;
    ASSERT_KIV_OK(sendfile(p.client, f, nullptr, &offset, &len, 0));
    EXPECT_TRUE(reader.finish() == content.substr(0, 1000));
}

// Headers or trailers too long to ride along go in a send of their own;
// a timeout there, too, reports exactly what the peer gets.
TEST_P(SendfileTest, TimeoutInLongHeadersOrTrailersCountsWhatWentOut) {
    const std::string content = pattern(100000, 21);
    kiv_file_t *f = file_with(content);
    const std::string big = pattern(12 * 1024 * 1024, 22), small = "<small>";
    struct Case {
        const char *name;
        Lists lists;
    };
    const Case cases[] = {{"long headers", {{big, small}, {small}}},
                          {"long trailers", {{small}, {big, small}}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair q;
        ASSERT_KIV_OK(kiv_test::make_pair(&q, pool));
        ASSERT_KIV_OK(kiv_socket_timeout_set(q.client, 200000));
        Hdtr h(c.lists);
        const std::string stream = join(h.hs) + content + join(h.ts);
        kiv_off_t offset = 0;
        kiv_size_t len = static_cast<kiv_size_t>(content.size());
        const kiv_status_t rv = sendfile(q.client, f, &h.hdtr, &offset, &len, 0);
        if (rv == KIV_SUCCESS) {
            GTEST_SKIP() << "the socket buffers here took all " << len << " bytes without a reader";
        }
        EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WAIT_TIMEOUT), rv);
        EXPECT_LT(len, stream.size());
        ASSERT_KIV_OK(kiv_socket_timeout_set(q.server, 500000));
        std::string got;
        std::vector<char> buf(1 << 16);
        for (int i = 0; i < 100000; ++i) {
            kiv_size_t n = buf.size();
            if (kiv_socket_recv(q.server, buf.data(), &n) != KIV_SUCCESS) {
                break;
            }
            got.append(buf.data(), n);
        }
        ASSERT_EQ(got.size(), len);
        EXPECT_TRUE(got == stream.substr(0, len));
    }
}

TEST_P(SendfileTest, NonBlockingSocketNeverLeavesATransferBehind) {
    const std::string content = pattern(8 * 1024 * 1024, 9);
    kiv_file_t *f = file_with(content);
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 0));
    kiv_off_t offset = 0;
    kiv_size_t len = static_cast<kiv_size_t>(content.size());
    const kiv_status_t rv = sendfile(p.client, f, nullptr, &offset, &len, 0);
    if (rv == KIV_SUCCESS) {
        EXPECT_EQ(len, content.size());
    } else {
        EXPECT_TRUE(KIV_STATUS_IS_TIMEUP(rv)) << kiv_test::describe(rv);
    }
    // Closing the file and leaving the frame must be safe now: nothing of
    // this call's is still in use.
    ASSERT_KIV_OK(kiv_file_close(f));
    ASSERT_KIV_OK(kiv_socket_close(p.client));
}

// On a non-blocking socket that the peer reads only afterwards, a call
// that stops part-way reports exactly the bytes the peer gets, and they
// are the first bytes of headers, file and trailers; the caller goes on
// from there with more calls until everything went.
TEST_P(SendfileTest, NonBlockingStopsAreCountedAndResumable) {
    // Well beyond what the socket buffers take at once here (about 4 MB).
    const std::string content = pattern(24 * 1024 * 1024 + 5, 13);
    kiv_file_t *f = file_with(content, 0);
    const std::string h1 = "HTTP/1.1 200 OK\r\n", h2 = "Content-Length: many\r\n\r\n", t1 = "<trailer>";
    const std::string stream = h1 + h2 + content + t1;
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 0));
    std::string got;
    kiv_status_t read_status = KIV_EGENERAL;
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        for (int i = 0; i < 100000 && got.size() < stream.size(); ++i) {
            kiv_size_t n = buf.size();
            read_status = kiv_socket_recv(p.server, buf.data(), &n);
            if (read_status != KIV_SUCCESS) {
                break;
            }
            got.append(buf.data(), n);
            if (i % 8 == 0) {
                Sleep(1);  // a slow reader: the sender runs into a full buffer
            }
        }
    });
    // Where the stream stands: the caller's own bookkeeping of what went.
    std::size_t done = 0;
    int stops = 0;
    for (int call = 0; call < 20000 && done < stream.size(); ++call) {
        std::vector<kiv_iovec_t> hv, tv;
        std::size_t at = done;
        std::string hrest;
        if (at < h1.size() + h2.size()) {
            hrest = (h1 + h2).substr(at);
            hv.push_back({hrest.data(), hrest.size()});
            at = 0;
        } else {
            at -= h1.size() + h2.size();
        }
        const std::size_t file_at = at < content.size() ? at : content.size();
        std::string trest = t1.substr(at > content.size() ? at - content.size() : 0);
        tv.push_back({trest.data(), trest.size()});
        kiv_hdtr_t hdtr{hv.data(), static_cast<kiv_int32_t>(hv.size()), tv.data(), 1};
        kiv_off_t offset = static_cast<kiv_off_t>(file_at);
        kiv_size_t len = static_cast<kiv_size_t>(content.size() - file_at);
        const kiv_status_t rv = sendfile(p.client, f, &hdtr, &offset, &len, 0);
        done += len;
        if (rv != KIV_SUCCESS) {
            ASSERT_TRUE(KIV_STATUS_IS_TIMEUP(rv) || KIV_STATUS_IS_EAGAIN(rv)) << kiv_test::describe(rv);
            ++stops;
            Sleep(1);
        }
        ASSERT_LE(done, stream.size());
    }
    reader.join();
    EXPECT_KIV_OK(read_status);
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
    ASSERT_KIV_OK(kiv_file_close(f));
    if (stops == 0) {
        // TransmitFile under Wine runs on past its cancel while the peer
        // reads; a fast enough reader keeps the copying path going too.
        GTEST_SKIP() << "every call went whole here: nothing was checked part-way";
    }
}

// Headers too long for the buffer go out in a gather send of their own; on
// a non-blocking socket that send can go short. Nothing may follow a short
// header send, or the peer gets a stream with a hole in it: the count
// reported must be exactly the bytes the peer gets, and they must be the
// first bytes of headers, file and trailers.
TEST_P(SendfileTest, ShortHeaderSendEndsTheCall) {
    const std::string content = pattern(100000, 11);
    kiv_file_t *f = file_with(content);
    std::string h1 = pattern(16 * 1024 * 1024, 12), h2 = "<end of headers>", t1 = "<trailer>";
    kiv_iovec_t hv[] = {{h1.data(), h1.size()}, {h2.data(), h2.size()}};
    kiv_iovec_t tv[] = {{t1.data(), t1.size()}};
    const std::string stream = h1 + h2 + content + t1;
    for (const kiv_size_t file_bytes : {static_cast<kiv_size_t>(content.size()), kiv_size_t{0}}) {
        SCOPED_TRACE(file_bytes);
        Pair q;
        ASSERT_KIV_OK(kiv_test::make_pair(&q, pool));
        ASSERT_KIV_OK(kiv_socket_timeout_set(q.server, 5000000));
        ASSERT_KIV_OK(kiv_socket_timeout_set(q.client, 0));
        // The peer reads all along, as a real one does, until the end.
        std::string got;
        kiv_status_t read_status = KIV_EGENERAL;
        std::thread reader([&] {
            std::vector<char> buf(1 << 16);
            for (int i = 0; i < 100000; ++i) {
                kiv_size_t n = buf.size();
                read_status = kiv_socket_recv(q.server, buf.data(), &n);
                if (read_status != KIV_SUCCESS) {
                    break;
                }
                got.append(buf.data(), n);
            }
        });
        kiv_hdtr_t hdtr{hv, 2, tv, 1};
        kiv_off_t offset = 0;
        kiv_size_t len = file_bytes;
        const kiv_status_t rv = sendfile(q.client, f, &hdtr, &offset, &len, 0);
        EXPECT_KIV_OK(kiv_socket_shutdown(q.client, KIV_SHUTDOWN_WRITE));
        reader.join();
        EXPECT_KIV_STATUS(KIV_EOF, read_status);
        ASSERT_EQ(got.size(), len);
        EXPECT_TRUE(got == stream.substr(0, len));
        if (len >= h1.size() + h2.size()) {
            GTEST_SKIP() << "the headers went out whole here (" << len << " bytes)";
        }
        // A short send is success, as for a plain send: the caller goes on
        // from the count.
        EXPECT_KIV_OK(rv);
    }
}

// A closed socket has no cleanup left to close what a sendfile would make
// for it (the event of its transfers): the call must be refused, as a send
// is, before it makes anything.
TEST_P(SendfileTest, ClosedSocketIsRefusedAndMakesNothing) {
    kiv_file_t *f = file_with("some file data");
    ASSERT_KIV_OK(kiv_socket_close(p.client));
    std::string h1 = "head", h2 = "er";
    kiv_iovec_t hv[] = {{h1.data(), h1.size()}, {h2.data(), h2.size()}};
    kiv_hdtr_t hdtr{hv, 2, nullptr, 0};
    for (kiv_size_t count : {kiv_size_t{0}, kiv_size_t{14}}) {
        SCOPED_TRACE(count);
        kiv_off_t offset = 0;
        kiv_size_t len = count;
        EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(WSAENOTSOCK), sendfile(p.client, f, &hdtr, &offset, &len, 0));
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(p.client->overlapped, nullptr);
    }
}

// With the disconnect flag the socket ends marked disconnected, and its
// native socket is the caller's: still open, closed by the caller alone.
// Trailers too long to ride along, or a file that ends segments before the
// count, leave the socket connected on both paths.
TEST_P(SendfileTest, DisconnectMarksTheSocket) {
    struct Case {
        const char *name;
        std::size_t file;
        kiv_size_t count;
        Lists lists;
        bool disconnects;
    };
    const Case cases[] = {
        {"plain", 14, 14, {}, true},
        {"headers and trailers that fit", 300000, 300000, {{"head", "er"}, {"trail", "er"}}, true},
        {"trailers that do not fit", 1000, 1000, {{"a", "b"}, {std::string(4095, 't'), "uv"}}, false},
        {"file ending segments before the count", 1000, 200000, {{}, {"t"}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair q;
        ASSERT_KIV_OK(kiv_test::make_pair(&q, pool));
        ASSERT_KIV_OK(kiv_socket_timeout_set(q.server, 20000000));
        const std::string content = pattern(c.file, 5);
        kiv_file_t *f = file_with(content);
        Hdtr h(c.lists);
        const std::string expected = join(h.hs) + content.substr(0, c.count) + join(h.ts);
        kiv_os_sock_t native = INVALID_SOCKET;
        ASSERT_KIV_OK(kiv_os_sock_get(&native, q.client));
        Reader reader(q.server, expected.size());
        kiv_off_t offset = 0;
        kiv_size_t len = c.count;
        ASSERT_KIV_OK(sendfile(q.client, f, &h.hdtr, &offset, &len, KIV_SENDFILE_DISCONNECT_SOCKET));
        EXPECT_TRUE(reader.finish() == expected);
        EXPECT_EQ(len, expected.size());
        kiv_int32_t on = 0;
        ASSERT_KIV_OK(kiv_socket_opt_get(q.client, KIV_SO_DISCONNECTED, &on));
        EXPECT_EQ(on, c.disconnects ? 1 : 0);
        kiv_os_sock_t after = 0;
        ASSERT_KIV_OK(kiv_os_sock_get(&after, q.client));
        if (!c.disconnects) {
            EXPECT_EQ(after, native);
            continue;
        }
        EXPECT_EQ(after, INVALID_SOCKET);
        // The copying path ends the stream itself; TransmitFile under Wine
        // ignores its disconnect flag, so the peer sees no end there.
        if (copying()) {
            char extra[16];
            kiv_size_t n = sizeof extra;
            EXPECT_KIV_STATUS(KIV_EOF, kiv_socket_recv(q.server, extra, &n));
        }
        // Closing the kiv socket leaves the native one alone: the caller
        // still holds it, and closes it.
        ASSERT_KIV_OK(kiv_socket_close(q.client));
        EXPECT_EQ(closesocket(native), 0) << WSAGetLastError();
    }
}

// Files not opened for sendfile read as well, and so do files the caller
// wrapped, overlapped or not.
TEST_P(SendfileTest, PlainAndWrappedFiles) {
    const std::string content = pattern(300000, 17);
    file_with(content);
    for (const DWORD attributes : {DWORD{0}, DWORD{FILE_FLAG_OVERLAPPED}}) {
        SCOPED_TRACE(attributes);
        HANDLE h = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               attributes, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        kiv_file_t *f = nullptr;
        ASSERT_KIV_OK(kiv_os_file_put(&f, &h, KIV_FOPEN_READ, pool));
        Reader reader(p.server, content.size() - 7);
        kiv_off_t offset = 7;
        kiv_size_t len = static_cast<kiv_size_t>(content.size());
        ASSERT_KIV_OK(sendfile(p.client, f, nullptr, &offset, &len, 0));
        EXPECT_EQ(len, content.size() - 7);
        EXPECT_TRUE(reader.finish() == content.substr(7));
        CloseHandle(h);
    }
}

// sendfile reads at the offset it is given: the file object's own
// position stays where the caller left it.
TEST_P(SendfileTest, TheFilesOwnPositionStays) {
    const std::string content = pattern(300000, 30);
    for (const kiv_int32_t open_flags : {kiv_int32_t{0}, kiv_int32_t{KIV_FOPEN_BUFFERED}}) {
        SCOPED_TRACE(open_flags);
        kiv_file_t *f = file_with(content, open_flags);
        kiv_off_t where = 123;
        ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &where));
        Reader reader(p.server, 270000);
        kiv_off_t offset = 5000;
        kiv_size_t len = 270000;
        ASSERT_KIV_OK(sendfile(p.client, f, nullptr, &offset, &len, 0));
        EXPECT_TRUE(reader.finish() == content.substr(5000, 270000));
        char next[8];
        kiv_size_t n = sizeof next;
        ASSERT_KIV_OK(kiv_file_read(f, next, &n));
        ASSERT_EQ(n, sizeof next);
        if (!copying() && std::string(next, n) != content.substr(123, n)) {
            GTEST_SKIP() << "this system's TransmitFile moves the file's position";
        }
        EXPECT_TRUE(std::string(next, n) == content.substr(123, n));
        ASSERT_KIV_OK(kiv_file_close(f));
    }
}

// A file that cannot be read fails the call before anything of it is
// counted.
TEST_P(SendfileTest, UnreadableFileFailsTheCall) {
    file_with(pattern(1000, 18));
    HANDLE w = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    kiv_file_t *wf = nullptr;
    ASSERT_KIV_OK(kiv_os_file_put(&wf, &w, KIV_FOPEN_WRITE, pool));
    kiv_off_t offset = 0;
    kiv_size_t len = 1000;
    const kiv_status_t rv = sendfile(p.client, wf, nullptr, &offset, &len, 0);
    CloseHandle(w);
    if (rv == KIV_SUCCESS && !copying()) {
        GTEST_SKIP() << "Wine's TransmitFile reads a handle opened for writing only";
    }
    EXPECT_TRUE(KIV_STATUS_IS_EACCES(rv)) << kiv_test::describe(rv);
    EXPECT_EQ(len, 0u);
}

// The state a sendfile leaves on the socket (its event, and the copying
// path's buffer) goes with the socket's cleanup, also when closing the
// native socket fails, and with the pool for a socket the caller wrapped.
TEST_P(SendfileTest, StateGoesWithTheSocket) {
    kiv_file_t *f = file_with(pattern(1000, 19));
    auto send_once = [&](kiv_socket_t *to, kiv_socket_t *from) {
        Reader reader(from, 1000);
        kiv_off_t offset = 0;
        kiv_size_t len = 1000;
        EXPECT_KIV_OK(sendfile(to, f, nullptr, &offset, &len, 0));
        reader.finish();
    };
    auto closed = [](HANDLE event) {
        DWORD flags = 0;
        return !GetHandleInformation(event, &flags);
    };
    send_once(p.client, p.server);
    ASSERT_NE(p.client->overlapped, nullptr);
    EXPECT_EQ(kiv::sendfile_state(p.client)->buffer != nullptr, copying());
    HANDLE event = p.client->overlapped->hEvent;
    // The native socket closed behind the library's back: the socket's
    // cleanup fails, and still lets the state go.
    kiv_os_sock_t native = INVALID_SOCKET;
    ASSERT_KIV_OK(kiv_os_sock_get(&native, p.client));
    ASSERT_EQ(closesocket(native), 0);
    EXPECT_NE(kiv_socket_close(p.client), KIV_SUCCESS);
    EXPECT_EQ(p.client->overlapped, nullptr);
    EXPECT_TRUE(closed(event));

    // A wrapped socket has no cleanup of its own: the pool lets its state go.
    Pair q;
    ASSERT_KIV_OK(kiv_test::make_pair(&q, pool));
    ASSERT_KIV_OK(kiv_socket_timeout_set(q.server, 20000000));
    kiv_pool_t *sub = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&sub, pool));
    kiv_os_sock_t raw = INVALID_SOCKET;
    ASSERT_KIV_OK(kiv_os_sock_get(&raw, q.client));
    kiv_socket_t *wrapped = nullptr;
    ASSERT_KIV_OK(kiv_os_sock_put(&wrapped, &raw, sub));
    send_once(wrapped, q.server);
    ASSERT_NE(wrapped->overlapped, nullptr);
    event = wrapped->overlapped->hEvent;
    kiv_pool_destroy(sub);
    EXPECT_TRUE(closed(event));
}

// Without forcing, the DLL takes TransmitFile on server editions only,
// the copying path everywhere else (this platform reports a workstation).
TEST(SendfileChoice, TransmitFileOnServerEditionsOnly) {
    OSVERSIONINFOEXW server{};
    server.dwOSVersionInfoSize = sizeof server;
    server.wProductType = VER_NT_WORKSTATION;
    const bool workstation = VerifyVersionInfoW(&server, VER_PRODUCT_TYPE,
                                                VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)) != FALSE;
    kiv::sendfile_force_path(SendfilePath::kChosen);
    EXPECT_EQ(kiv::sendfile_path(), workstation ? SendfilePath::kCopying : SendfilePath::kTransmitFile);
    kiv::sendfile_force_path(SendfilePath::kTransmitFile);
    EXPECT_EQ(kiv::sendfile_path(), SendfilePath::kTransmitFile);
    kiv::sendfile_force_path(SendfilePath::kChosen);
}

}  // namespace
