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

// ---------------------------------------------------------------------------
// sendfile

class SendfileTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        char dir[MAX_PATH];
        ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
        // The process id keeps test programs running side by side off each other's file.
        // GetTempPathA ends its result with a backslash, so the name can follow directly.
        path_ = std::string(dir) + "kiv-sendfile-" + std::to_string(GetCurrentProcessId()) + ".bin";
    }
    void TearDown() override {
        DeleteFileA(path_.c_str());
        TransferTest::TearDown();
    }

    kiv_file_t *file_with(const std::string &content) {
        // CREATE_ALWAYS empties a file left by an earlier call. The share mode of 0 demands that
        // nobody else has it open, so a test calling this repeatedly must close the previous file
        // first, and this handle must be closed before the reopening below.
        HANDLE h = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        if (!content.empty()) {
            EXPECT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
        }
        CloseHandle(h);
        kiv_file_t *f = nullptr;
        EXPECT_KIV_OK(kiv_file_open(&f, path_.c_str(), KIV_FOPEN_READ | KIV_FOPEN_SENDFILE_ENABLED,
                                    KIV_FPROT_OS_DEFAULT, pool));
        return f;
    }

    std::string path_;
};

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

TEST_F(SendfileTest, HeadersFileTrailersAroundTheBufferAndSegments) {
    // Sizes sit just below, at and just above 65536, and at and below 4096. The last is 3 * 65536
    // + 3392, so it is no whole multiple of either.
    const std::vector<std::size_t> file_sizes = {1, 4095, 4096, 65535, 65536, 65537, 131072, 200000};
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
    for (const std::size_t size : file_sizes) {
        for (const Lists &l : lists) {
            SCOPED_TRACE("file " + std::to_string(size) + ", headers " +
                         std::to_string(join(l.headers).size()) + ", trailers " +
                         std::to_string(join(l.trailers).size()));
            // A new seed each round makes content left over from the previous round fail the
            // comparison. The 100 extra bytes leave 50 before and 50 after the part sent, so a
            // wrong start or end brings in foreign bytes.
            const std::string content = pattern(size + 100, ++seed);
            kiv_file_t *f = file_with(content);
            ASSERT_NE(f, nullptr);
            // Copied because data() on the const originals gives pointers to const. The copies
            // must outlive the send and stay unchanged, since the vectors below point into them.
            std::vector<std::string> hs = l.headers;
            std::vector<std::string> ts = l.trailers;
            std::vector<kiv_iovec_t> hv, tv;
            for (std::string &s : hs) {
                hv.push_back({s.data(), s.size()});
            }
            for (std::string &s : ts) {
                tv.push_back({s.data(), s.size()});
            }
            kiv_hdtr_t hdtr{hv.data(), static_cast<kiv_int32_t>(hv.size()), tv.data(),
                            static_cast<kiv_int32_t>(tv.size())};
            // From offset 50: the segments must follow the offset.
            const std::string expected = join(hs) + content.substr(50, size) + join(ts);
            Reader reader(p.server, expected.size());
            kiv_off_t offset = 50;
            kiv_size_t len = size;
            ASSERT_KIV_OK(kiv_socket_sendfile(p.client, f, &hdtr, &offset, &len, 0));
            // The length goes in as file bytes and comes out as everything sent. For size 1 with
            // the HTTP lists that is 19 header bytes + 1 + 9 trailer bytes = 29.
            EXPECT_EQ(len, expected.size());
            EXPECT_EQ(offset, 50);  // the caller's offset is not moved
            const std::string got = reader.finish();
            // Checked first and fatally, so a wrong length is reported as two numbers before the
            // contents are compared.
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
            ASSERT_KIV_OK(kiv_file_close(f));
        }
    }
}

TEST_F(SendfileTest, NoFileBytes) {
    kiv_file_t *f = file_with("ignored");
    std::string h1 = "head1", h2 = "head2", t1 = "trail";
    kiv_iovec_t hv[] = {{h1.data(), h1.size()}, {h2.data(), h2.size()}};
    kiv_iovec_t tv[] = {{t1.data(), t1.size()}};
    kiv_hdtr_t hdtr{hv, 2, tv, 1};
    Reader reader(p.server, 15);
    kiv_off_t offset = 0;
    kiv_size_t len = 0;
    // A length of 0 asks for no file bytes, not for the whole file: only 5 + 5 + 5 = 15 bytes of
    // headers and trailer go out.
    ASSERT_KIV_OK(kiv_socket_sendfile(p.client, f, &hdtr, &offset, &len, 0));
    EXPECT_EQ(len, 15u);
    EXPECT_EQ(reader.finish(), "head1head2trail");
    len = 0;
    EXPECT_KIV_OK(kiv_socket_sendfile(p.client, f, nullptr, &offset, &len, 0));
    EXPECT_EQ(len, 0u);
}

TEST_F(SendfileTest, CountBeyondTheFileSendsTheTrailersOnce) {
    const std::string content = pattern(1000, 3);
    kiv_file_t *f = file_with(content);
    std::string t1 = "<trailer>";
    kiv_iovec_t tv[] = {{t1.data(), t1.size()}};
    kiv_hdtr_t hdtr{nullptr, 0, tv, 1};
    const std::string expected = content + t1;
    Reader reader(p.server, expected.size());
    kiv_off_t offset = 0;
    // The file holds 1000 bytes, so asking for 5000 succeeds with what is there: the length comes
    // back as 1000 + 9 = 1009.
    kiv_size_t len = 5000;
    ASSERT_KIV_OK(kiv_socket_sendfile(p.client, f, &hdtr, &offset, &len, 0));
    EXPECT_TRUE(reader.finish() == expected);
    EXPECT_EQ(len, expected.size());
    // Nothing follows: the trailers went once.
    ASSERT_KIV_OK(kiv_socket_shutdown(p.client, KIV_SHUTDOWN_WRITE));
    char extra[16];
    kiv_size_t n = sizeof extra;
    // The shutdown turns the end of the data into KIV_EOF at once; a second copy of the trailer
    // would be received here as ordinary data.
    EXPECT_KIV_STATUS(KIV_EOF, kiv_socket_recv(p.server, extra, &n));
}

TEST_F(SendfileTest, TimeoutCancelsAndCountsWhatWentOut) {
    // Far more than the socket buffers hold, with nobody reading: the wait
    // runs out while the system still sends.
    const std::string content = pattern(32 * 1024 * 1024, 7);
    kiv_file_t *f = file_with(content);
    // 200 milliseconds, replacing the 20 seconds from SetUp, for a transfer of 33554432 bytes.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 200000));
    kiv_off_t offset = 0;
    kiv_size_t len = static_cast<kiv_size_t>(content.size());
    const ULONGLONG start = GetTickCount64();
    const kiv_status_t rv = kiv_socket_sendfile(p.client, f, nullptr, &offset, &len, 0);
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (rv == KIV_SUCCESS) {
        GTEST_SKIP() << "the socket buffers here took all " << len << " bytes without a reader";
    }
    ASSERT_TRUE(KIV_STATUS_IS_TIMEUP(rv)) << kiv_test::describe(rv);
    // After a time-out the length is the part that went out, not the amount asked for.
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
        // The connection stays open, so the drained stream ends in a time-out after half a second
        // of silence; an end of file or any other error fails the test.
        if (r != KIV_SUCCESS) {
            EXPECT_TRUE(KIV_STATUS_IS_TIMEUP(r)) << kiv_test::describe(r);
            break;
        }
        got.append(buf.data(), n);
    }
    // More bytes than reported would mean the transfer went on after the cancel, fewer that the
    // count was too high.
    ASSERT_EQ(got.size(), len);
    EXPECT_TRUE(got == content.substr(0, got.size()));

    // The socket is usable for the next transfer.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 20000000));
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 20000000));
    Reader reader(p.server, 1000);
    offset = 0;
    // Set again because the timed-out call left its partial count here.
    len = 1000;
    ASSERT_KIV_OK(kiv_socket_sendfile(p.client, f, nullptr, &offset, &len, 0));
    EXPECT_TRUE(reader.finish() == content.substr(0, 1000));
}

TEST_F(SendfileTest, NonBlockingSocketNeverLeavesATransferBehind) {
    const std::string content = pattern(8 * 1024 * 1024, 9);
    kiv_file_t *f = file_with(content);
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 0));
    kiv_off_t offset = 0;
    kiv_size_t len = static_cast<kiv_size_t>(content.size());
    const kiv_status_t rv = kiv_socket_sendfile(p.client, f, nullptr, &offset, &len, 0);
    // How much the system takes without waiting depends on its buffers, so a full transfer and a
    // time-up status are both accepted.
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

TEST_F(SendfileTest, DisconnectMarksTheSocket) {
    kiv_file_t *f = file_with("some file data");
    kiv_os_sock_t native = INVALID_SOCKET;
    // Fetched before the transfer, because afterwards the library hands out INVALID_SOCKET and the
    // handle could no longer be closed.
    ASSERT_KIV_OK(kiv_os_sock_get(&native, p.client));
    Reader reader(p.server, 14);
    kiv_off_t offset = 0;
    kiv_size_t len = 14;
    ASSERT_KIV_OK(kiv_socket_sendfile(p.client, f, nullptr, &offset, &len, KIV_SENDFILE_DISCONNECT_SOCKET));
    EXPECT_EQ(reader.finish(), "some file data");
    kiv_int32_t on = 0;
    ASSERT_KIV_OK(kiv_socket_opt_get(p.client, KIV_SO_DISCONNECTED, &on));
    EXPECT_EQ(on, 1);
    // Starts at 0, a value other than INVALID_SOCKET, so the check below proves that the call
    // stored it.
    kiv_os_sock_t after = 0;
    ASSERT_KIV_OK(kiv_os_sock_get(&after, p.client));
    EXPECT_EQ(after, INVALID_SOCKET);
    closesocket(native);  // the caller keeps the native socket
}

}  // namespace
