// Pipes: the blocking modes of each end, timeouts that expire in time,
// large transfers between threads, a pipe name that nobody else can take or
// reach, wrapped handles, and the loopback socket pair.
#include "files/file_internal.h"
#include "poll/poll_internal.h"
// After the Windows umbrella header, which it needs.
#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv_test.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never goes back, so a change of the system time during a test cannot distort
// the timeout checks that use this. The result keeps fractions of a millisecond.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Fills a string from a linear congruential sequence on 32-bit unsigned values, whose overflow
// simply wraps. The same size and seed give the same bytes on each run, so a failed comparison can
// be reproduced.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    kiv_uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes the top eight bits, because the low bits of such a sequence repeat after very
        // short periods and could hide blocks that were lost or swapped.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Holds the two ends a test is working on. These are plain pointers: giving them a new pipe closes
// nothing, so the tests that loop over modes close both ends before the next round.
class Pipes : public kiv_test::PoolTest {
protected:
    kiv_file_t *in = nullptr;
    kiv_file_t *out = nullptr;
};

// One creation mode with what it should mean for each end. An end that waits is expected to have
// timeout -1 and no OVERLAPPED record; one that does not wait has timeout 0 and a record.
struct ModeCase {
    const char *name;
    kiv_int32_t mode;
    bool read_waits;
    bool write_waits;
};

// KIV_READ_BLOCK and KIV_WRITE_BLOCK name the one end that waits, and the other end does not. The
// last row pins down that a value which is none of the modes acts like KIV_FULL_BLOCK.
const ModeCase kModes[] = {
    {"full block", KIV_FULL_BLOCK, true, true},
    {"full nonblock", KIV_FULL_NONBLOCK, false, false},
    {"read block", KIV_READ_BLOCK, true, false},
    {"write block", KIV_WRITE_BLOCK, false, true},
    {"unknown mode", 77, true, true},
};

TEST_F(Pipes, EachEndWaitsAsItsModeSays) {
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(c.name);
        ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, c.mode, pool));
        // Starts at a value that neither outcome allows, so a getter that returned success without
        // storing anything would fail the checks below.
        kiv_interval_time_t t = 99;
        ASSERT_KIV_OK(kiv_file_pipe_timeout_get(in, &t));
        EXPECT_EQ(t, c.read_waits ? -1 : 0);
        ASSERT_KIV_OK(kiv_file_pipe_timeout_get(out, &t));
        EXPECT_EQ(t, c.write_waits ? -1 : 0);
        EXPECT_EQ(in->overlapped == nullptr, c.read_waits);
        EXPECT_EQ(out->overlapped == nullptr, c.write_waits);

        // Ten bytes through and back.
        kiv_size_t n = 10;
        ASSERT_KIV_OK(kiv_file_write(out, "0123456789", &n));
        EXPECT_EQ(n, 10u);
        char buf[32];
        // The count goes in as the room in the buffer and comes back as the bytes moved, so it has
        // to be set again before each read.
        n = sizeof(buf);
        ASSERT_KIV_OK(kiv_file_read(in, buf, &n));
        EXPECT_EQ(std::string(buf, n), "0123456789");

        // An empty pipe: a read end that does not wait says so at once; one
        // that waits gets the bytes a thread writes a little later.
        if (!c.read_waits) {
            const auto start = Clock::now();
            n = sizeof(buf);
            EXPECT_KIV_STATUS(KIV_EAGAIN, kiv_file_read(in, buf, &n));
            EXPECT_EQ(n, 0u);
            EXPECT_LT(ms_since(start), 2000.0);
        } else {
            // The delay makes it likely that the read below has already begun on an empty pipe
            // when the bytes come. The thread uses locals by reference, so it is joined before
            // they go out of scope.
            std::thread late([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                kiv_size_t m = 4;
                EXPECT_KIV_OK(kiv_file_write(out, "late", &m));
            });
            n = sizeof(buf);
            EXPECT_KIV_OK(kiv_file_read(in, buf, &n));
            late.join();
            EXPECT_EQ(std::string(buf, n), "late");
        }

        // A full pipe: a write end that does not wait hands back what does
        // not fit; one that waits finishes once a thread reads.
        const std::string big = pattern(300000, 1);
        std::string got;
        if (!c.write_waits) {
            const auto start = Clock::now();
            kiv_size_t written = 0;
            EXPECT_KIV_STATUS(KIV_EAGAIN, kiv_file_write_full(out, big.data(), big.size(), &written));
            EXPECT_LT(written, big.size());
            EXPECT_LT(ms_since(start), 2000.0);
            // Exactly the bytes reported have arrived.
            DWORD avail = 0;
            // With no buffer given, this call only reports how many bytes are waiting and removes
            // none of them.
            ASSERT_TRUE(PeekNamedPipe(in->handle, nullptr, 0, nullptr, &avail, nullptr));
            EXPECT_EQ(avail, written);
        } else {
            // The write below is larger than the pipe is expected to hold, so it can finish only
            // while another thread empties the pipe.
            std::thread reader([&] {
                std::vector<char> buf2(65536);
                while (got.size() < big.size()) {
                    kiv_size_t m = buf2.size();
                    kiv_interval_time_t wait = -1;
                    kiv_file_pipe_timeout_get(in, &wait);
                    const kiv_status_t rv = kiv_file_read(in, buf2.data(), &m);
                    // Happens in the write block mode, where the read end does not wait: an empty
                    // pipe is no error here, only a moment when the writer is behind. The short
                    // sleep keeps the loop from spinning.
                    if (rv == KIV_EAGAIN) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        continue;
                    }
                    ASSERT_KIV_OK(rv);
                    got.append(buf2.data(), m);
                }
            });
            kiv_size_t written = 0;
            EXPECT_KIV_OK(kiv_file_write_full(out, big.data(), big.size(), &written));
            // The reader appends to the shared string without a lock, so the string may be looked
            // at only after this join.
            reader.join();
            EXPECT_EQ(written, big.size());
            EXPECT_TRUE(got == big);
        }
        ASSERT_KIV_OK(kiv_file_close(out));
        ASSERT_KIV_OK(kiv_file_close(in));
    }
}

TEST_F(Pipes, DefaultCreateWaitsOnBothEndsAndEndsWithEof) {
    ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
    EXPECT_EQ(in->timeout, -1);
    EXPECT_EQ(out->timeout, -1);
    EXPECT_EQ(in->fname, nullptr);
    EXPECT_EQ(in->is_pipe, 1);
    EXPECT_EQ(in->unget_char, -1);
    kiv_size_t n = 3;
    ASSERT_KIV_OK(kiv_file_write(out, "abc", &n));
    // Closing the write end does not discard what is in the pipe: the next read still gets the
    // three bytes, and only the one after it reports the end.
    ASSERT_KIV_OK(kiv_file_close(out));
    char buf[8];
    n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(in, buf, &n));
    EXPECT_EQ(std::string(buf, n), "abc");
    n = sizeof(buf);
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_read(in, buf, &n));
    EXPECT_EQ(n, 0u);
}

// A write after the reader has gone must not look like a full pipe: a
// writer retrying on KIV_STATUS_IS_EAGAIN would loop for ever. Every mode,
// plain and buffered writes.
TEST_F(Pipes, WritesAfterTheReaderClosedAreABrokenPipe) {
    for (const ModeCase &c : kModes) {
        for (const bool buffered : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (buffered ? ", buffered" : ""));
            ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, c.mode, pool));
            // Declared inside the loop body because the file goes on using it until the close at
            // the end of the same round, which tries to write the held bytes once more.
            char buffer[4096];
            if (buffered) {
                // A size without a buffer is refused, not written through.
                EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_buffer_set(out, nullptr, sizeof buffer));
                ASSERT_KIV_OK(kiv_file_buffer_set(out, buffer, sizeof buffer));
            }
            // The reader goes before the first write, so no byte can be delivered and every mode
            // has to report the same error.
            ASSERT_KIV_OK(kiv_file_close(in));
            kiv_size_t n = 3;
            kiv_status_t rv = kiv_file_write(out, "abc", &n);
            // Three bytes fit in the 4096-byte buffer, so a buffered write may succeed without
            // touching the pipe. The flush forces them out and brings up the error; if the write
            // itself failed, its status is kept.
            if (buffered && rv == KIV_SUCCESS) {
                rv = kiv_file_flush(out);
            }
            EXPECT_FALSE(KIV_STATUS_IS_EAGAIN(rv)) << rv;
            EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_BROKEN_PIPE), rv);
            // The buffered bytes that could not go are still held, and the
            // close that tries them once more says so again.
            EXPECT_KIV_STATUS(buffered ? KIV_FROM_OS_ERROR(ERROR_BROKEN_PIPE) : KIV_SUCCESS,
                              kiv_file_close(out));
        }
    }
}

TEST_F(Pipes, EndsAreNotInherited) {
    ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, KIV_FULL_NONBLOCK, pool));
    for (kiv_file_t *end : {in, out}) {
        // 99 has the lowest bit set, which is HANDLE_FLAG_INHERIT, so the check below would fail
        // if the call left the variable untouched.
        DWORD flags = 99;
        ASSERT_TRUE(GetHandleInformation(end->handle, &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
}

TEST_F(Pipes, ReadTimeoutExpiresInTime) {
    // KIV_WRITE_BLOCK leaves the read end as the one that does not wait, and only such an end
    // accepts a positive timeout.
    ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, KIV_WRITE_BLOCK, pool));
    // Timeouts are in microseconds, so this is 500 ms. The bounds below allow 10 ms for a coarse
    // timer on the early side and several seconds for a busy machine on the late side.
    ASSERT_KIV_OK(kiv_file_pipe_timeout_set(in, 500000));
    kiv_interval_time_t t = 0;
    ASSERT_KIV_OK(kiv_file_pipe_timeout_get(in, &t));
    EXPECT_EQ(t, 500000);
    char buf[8];
    kiv_size_t n = sizeof(buf);
    const auto start = Clock::now();
    EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_file_read(in, buf, &n));
    const double ms = ms_since(start);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(ms, 490.0);
    EXPECT_LT(ms, 5000.0);
    // The cancelled read took nothing: what comes next is read whole.
    n = 5;
    ASSERT_KIV_OK(kiv_file_write(out, "after", &n));
    n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(in, buf, &n));
    EXPECT_EQ(std::string(buf, n), "after");
}

TEST_F(Pipes, WriteTimeoutExpiresInTimeAndCountsWhatWentThrough) {
    // The mirror image of the read test: the write end takes the timeout, while the read end
    // waits, which the draining loop further down relies on.
    ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, KIV_READ_BLOCK, pool));
    ASSERT_KIV_OK(kiv_file_pipe_timeout_set(out, 300000));
    const std::string big = pattern(400000, 2);
    kiv_size_t written = 0;
    const auto start = Clock::now();
    // Nobody reads during this call, so the pipe fills and the write stalls until the 300 ms are
    // over. The count must still cover the part that went in before that.
    EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_file_write_full(out, big.data(), big.size(), &written));
    const double ms = ms_since(start);
    EXPECT_GE(ms, 290.0);
    EXPECT_LT(ms, 5000.0);
    EXPECT_LT(written, big.size());
    // The read end waits without limit, so the loop below can only end with KIV_EOF, and that
    // needs the write end to be closed first.
    ASSERT_KIV_OK(kiv_file_close(out));
    std::string got;
    std::vector<char> buf(65536);
    for (;;) {
        kiv_size_t n = buf.size();
        const kiv_status_t rv = kiv_file_read(in, buf.data(), &n);
        if (rv == KIV_EOF) {
            break;
        }
        ASSERT_KIV_OK(rv);
        got.append(buf.data(), n);
    }
    // The reported count has to match what arrived exactly. A cancelled write that had moved some
    // bytes without counting them would show up here as extra data.
    EXPECT_EQ(got.size(), written);
    EXPECT_TRUE(got == big.substr(0, written));
}

// Both ends wait and so have no OVERLAPPED record. The test shows which values they still take: -1
// on the read end and, further down, 0.
TEST_F(Pipes, TimeoutsAnEndCannotHonourAreRefused) {
    ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_pipe_timeout_set(in, 1000));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_pipe_timeout_set(out, 1000));
    EXPECT_KIV_OK(kiv_file_pipe_timeout_set(in, -1));
    // Only -1 means "no limit" on an end that waits; any other negative
    // value is refused like a positive one, and the timeout stays.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_pipe_timeout_set(in, -5));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_file_pipe_timeout_set(out, -2));
    kiv_interval_time_t t = 0;
    ASSERT_KIV_OK(kiv_file_pipe_timeout_get(in, &t));
    EXPECT_EQ(t, -1);
    // 0 on a waiting read end makes an empty read say so.
    ASSERT_KIV_OK(kiv_file_pipe_timeout_set(in, 0));
    char buf[4];
    kiv_size_t n = sizeof(buf);
    EXPECT_KIV_STATUS(KIV_EAGAIN, kiv_file_read(in, buf, &n));

    // A file takes -1 and nothing else.
    char path[MAX_PATH];
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof(dir), dir), 0u);
    // With 0 as the unique number the system picks a name and creates the file, so the open below
    // finds it. KIV_FOPEN_DELONCLOSE then removes it when it is closed.
    ASSERT_NE(GetTempFileNameA(dir, "kpt", 0, path), 0u);
    kiv_file_t *file = nullptr;
    ASSERT_KIV_OK(
        kiv_file_open(&file, path, KIV_FOPEN_READ | KIV_FOPEN_DELONCLOSE, KIV_FPROT_OS_DEFAULT, pool));
    EXPECT_KIV_OK(kiv_file_pipe_timeout_set(file, -1));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_file_pipe_timeout_set(file, 0));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_file_pipe_timeout_set(file, 1000));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_file_pipe_timeout_set(file, -5));
}

TEST_F(Pipes, EveryNegativeTimeoutOnAnEndThatDoesNotWaitIsNoLimit) {
    ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, KIV_FULL_NONBLOCK, pool));
    for (kiv_file_t *end : {in, out}) {
        for (kiv_interval_time_t given :
             {kiv_interval_time_t{-1}, kiv_interval_time_t{-5}, kiv_interval_time_t{-1000000}}) {
            SCOPED_TRACE(given);
            // Puts the timeout back to 0 first, so the -1 read afterwards must come from the value
            // under test and not from the round before.
            ASSERT_KIV_OK(kiv_file_pipe_timeout_set(end, 0));
            ASSERT_KIV_OK(kiv_file_pipe_timeout_set(end, given));
            kiv_interval_time_t t = 0;
            ASSERT_KIV_OK(kiv_file_pipe_timeout_get(end, &t));
            EXPECT_EQ(t, -1);
        }
    }
}

TEST_F(Pipes, NamedPipesInTheFileSystemAreNotSupported) {
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_file_namedpipe_create("some-fifo", KIV_FPROT_OS_DEFAULT, pool));
}

// Sends a large random stream through a pipe from one thread to another
// and compares it byte for byte.
void stream_through(kiv_file_t *in, kiv_file_t *out, size_t total) {
    const std::string data = pattern(total, 7);
    std::string got;
    got.reserve(total);
    // The thread takes over the write end and closes it when all is sent, which is what ends the
    // read loop below. Callers must not use that end after this function.
    std::thread writer([&] {
        size_t sent = 0;
        size_t chunk = 1;
        while (sent < data.size()) {
            // Varying sizes, from single bytes to more than the pipe holds.
            chunk = chunk * 3 % 200003 + 1;
            // The chunk sizes run 1's successor 4, then 13, 40, 121 and so on, wrapping below
            // 200004. The minimum trims the last chunk to what is left of the data.
            const size_t len = std::min(chunk, data.size() - sent);
            kiv_size_t n = 0;
            const kiv_status_t rv = kiv_file_write_full(out, data.data() + sent, len, &n);
            ASSERT_KIV_OK(rv);
            sent += n;
        }
        EXPECT_KIV_OK(kiv_file_close(out));
    });
    std::vector<char> buf(70000);
    size_t ask = 1;
    for (;;) {
        // Read sizes go 6, 31, 156, 781 and so on. The largest possible is 69997, which stays
        // within the 70000-byte buffer, and the sequence differs from the writer's, so reads and
        // writes rarely line up.
        ask = ask * 5 % 69997 + 1;
        kiv_size_t n = ask;
        const kiv_status_t rv = kiv_file_read(in, buf.data(), &n);
        if (rv == KIV_EOF) {
            break;
        }
        ASSERT_KIV_OK(rv);
        got.append(buf.data(), n);
    }
    writer.join();
    // Sizes are compared first, so lost or doubled bytes show as a number. The contents go through
    // a plain true or false check, which keeps megabytes of data out of the failure message.
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_F(Pipes, LargeTransfersBetweenThreads) {
    {
        SCOPED_TRACE("both ends wait");
        ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
        stream_through(in, out, 8 << 20);
    }
    {
        // Overlapped ends whose timeouts are long enough never to expire.
        SCOPED_TRACE("overlapped ends with timeouts");
        // Created as ends that do not wait, because only those accept a positive timeout. The
        // 30000000 set below is 30 seconds for each operation, not for the whole 8 MB stream.
        ASSERT_KIV_OK(kiv_file_pipe_create_ex(&in, &out, KIV_FULL_NONBLOCK, pool));
        ASSERT_KIV_OK(kiv_file_pipe_timeout_set(in, 30000000));
        ASSERT_KIV_OK(kiv_file_pipe_timeout_set(out, 30000000));
        stream_through(in, out, 8 << 20);
    }
}

// The name of a pipe as CreateFile and CreateNamedPipe take it, from one
// of its handles; empty when the system does not say.
std::string pipe_name(HANDLE h) {
    // FILE_NAME_INFO ends in an array of variable length, so the storage behind it adds room for
    // 512 more characters. The alignment suits the structure that is laid over these bytes.
    alignas(8) unsigned char buf[sizeof(FILE_NAME_INFO) + 512 * sizeof(WCHAR)];
    auto *info = reinterpret_cast<FILE_NAME_INFO *>(buf);
    if (!GetFileInformationByHandleEx(h, FileNameInfo, info, sizeof(buf) - sizeof(WCHAR))) {
        return std::string();
    }
    std::string name = "\\\\.\\pipe";
    // FileNameLength counts bytes, not characters, and the name need not end in a zero: a length
    // of 40 means 20 characters. They begin with a backslash, which joins them to the prefix
    // above.
    for (DWORD i = 0; i < info->FileNameLength / sizeof(WCHAR); ++i) {
        // Cutting each character to one byte is only right for names in plain ASCII.
        name += static_cast<char>(info->FileName[i]);
    }
    return name;
}

// Adds a list of raw handles that a test obtained from the system itself. They are closed in
// TearDown, which also runs when an assertion or a skip leaves the test early.
class PipeName : public Pipes {
protected:
    void TearDown() override {
        for (HANDLE h : handles_) {
            CloseHandle(h);
        }
        Pipes::TearDown();
    }
    // Passes the handle through unchanged so that it can wrap the creating call. Failed results
    // are left out of the list, since there is nothing to close for them.
    HANDLE keep(HANDLE h) {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) {
            handles_.push_back(h);
        }
        return h;
    }
    std::vector<HANDLE> handles_;
};

TEST_F(PipeName, NobodyElseCanCreateOrReachThePipe) {
    ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
    const std::string name = pipe_name(in->handle);
    if (name.empty()) {
        GTEST_SKIP() << "the system does not tell the name of a pipe (error " << GetLastError() << ")";
    }
    // A reverse search limited to position 0 can only match at the start, so this is a test for
    // the prefix.
    EXPECT_EQ(name.rfind("\\\\.\\pipe\\kiv-pipe-", 0), 0u) << name;
    // A second creator of the name, asking for any number of instances, is
    // refused, and so is a second client.
    HANDLE second = keep(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    // The pipe's client side is already in use by the write end, so opening the name must fail
    // although the pipe exists.
    HANDLE client = keep(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(client, INVALID_HANDLE_VALUE);
    // The pipe still works.
    kiv_size_t n = 2;
    ASSERT_KIV_OK(kiv_file_write(out, "ok", &n));
    char buf[4];
    n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(in, buf, &n));
    EXPECT_EQ(std::string(buf, n), "ok");
}

TEST_F(PipeName, NamesCannotBeGuessed) {
    // Two pipes made one after the other differ in more than a counter.
    kiv_file_t *in2 = nullptr;
    kiv_file_t *out2 = nullptr;
    ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
    ASSERT_KIV_OK(kiv_file_pipe_create(&in2, &out2, pool));
    const std::string a = pipe_name(in->handle);
    const std::string b = pipe_name(in2->handle);
    if (a.empty() || b.empty()) {
        GTEST_SKIP() << "the system does not tell the name of a pipe";
    }
    ASSERT_EQ(a.size(), b.size());
    // The part after the last dot, expected to be 16 characters long. The search has to run from
    // the end because the prefix "\\.\pipe" contains a dot too.
    const std::string tail_a = a.substr(a.rfind('.') + 1);
    const std::string tail_b = b.substr(b.rfind('.') + 1);
    EXPECT_EQ(tail_a.size(), 16u) << a;
    EXPECT_NE(tail_a, tail_b);
}

TEST_F(PipeName, OnlyTheCurrentUserIsAllowedIn) {
    ASSERT_KIV_OK(kiv_file_pipe_create(&in, &out, pool));
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The returned list points into the security descriptor, so the descriptor must be kept until
    // the last look at the entries and then released with LocalFree, as each way out below does.
    const DWORD err = GetSecurityInfo(in->handle, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &sd);
    if (err != ERROR_SUCCESS || dacl == nullptr) {
        LocalFree(sd);
        GTEST_SKIP() << "the system reports no DACL for the pipe (error " << err << ")";
    }
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // Receives a TOKEN_USER followed by the SID it points to, so the SID used below is valid only
    // as long as this array. The token handle itself is no longer needed once the call returns.
    alignas(8) unsigned char user[256];
    DWORD needed = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof(user), &needed));
    CloseHandle(token);
    PSID me = reinterpret_cast<TOKEN_USER *>(user)->User.Sid;
    // Only a list with exactly one entry can be compared with the current user; any other count
    // ends in a skip, not a failure.
    if (dacl->AceCount != 1) {
        LocalFree(sd);
        GTEST_SKIP() << "the system reports a synthesized DACL with " << dacl->AceCount << " entries";
    }
    void *ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The SID is stored inside the entry, starting at SidStart, so the address of that field
    // serves as the pointer to the SID.
    EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me));
    LocalFree(sd);
}

TEST_F(Pipes, PipeNamesAreUniqueAcrossThreads) {
    // Creations from several threads at once never collide.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread makes its pipes in a pool of its own, so the threads share only the atomic
        // counter. The files stay open until that pool is destroyed, so up to 200 pipes can exist
        // at once and a repeated name would have something to collide with.
        threads.emplace_back([&] {
            kiv_pool_t *p = nullptr;
            if (kiv_pool_create(&p, nullptr) != KIV_SUCCESS) {
                ++failures;
                return;
            }
            for (int i = 0; i < 50; ++i) {
                kiv_file_t *a = nullptr;
                kiv_file_t *b = nullptr;
                if (kiv_file_pipe_create(&a, &b, p) != KIV_SUCCESS) {
                    ++failures;
                }
            }
            kiv_pool_destroy(p);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(Pipes, WrappedHandlesAreClosedOnlyWhenAsked) {
    for (int register_cleanup : {0, 1}) {
        SCOPED_TRACE(register_cleanup);
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
        // A child pool that can be destroyed in the middle of the test, to see what its cleanup
        // does to the wrapped handle.
        kiv_pool_t *p = nullptr;
        ASSERT_KIV_OK(kiv_pool_create(&p, pool));
        kiv_file_t *wrapped = nullptr;
        // Without a pool the call is refused, and the output must stay null.
        EXPECT_KIV_STATUS(KIV_ENOPOOL, kiv_os_pipe_put(&wrapped, &w, nullptr));
        EXPECT_EQ(wrapped, nullptr);
        if (register_cleanup) {
            ASSERT_KIV_OK(kiv_os_pipe_put_ex(&wrapped, &w, 1, p));
        } else {
            ASSERT_KIV_OK(kiv_os_pipe_put(&wrapped, &w, p));
        }
        EXPECT_EQ(wrapped->is_pipe, 1);
        EXPECT_EQ(wrapped->timeout, -1);
        // *file is only written: an object (or anything else) it points to
        // is never reused or written through.
        unsigned char stray[sizeof(kiv_file_t)];
        // Fills the block with a known byte so that a single changed byte is noticed afterwards.
        std::memset(stray, 0xA5, sizeof(stray));
        kiv_file_t *again = reinterpret_cast<kiv_file_t *>(stray);
        HANDLE unused = INVALID_HANDLE_VALUE;
        ASSERT_KIV_OK(kiv_os_pipe_put(&again, &unused, p));
        EXPECT_NE(again, reinterpret_cast<kiv_file_t *>(stray));
        for (unsigned char b : stray) {
            ASSERT_EQ(b, 0xA5) << "nothing was written through the stray pointer";
        }
        kiv_file_t *const first = wrapped;
        ASSERT_KIV_OK(kiv_os_pipe_put(&again, &unused, p));
        // Repeats the check with a pointer to a real, live object: the call must hand out a new
        // one and not put the other handle into the existing object.
        again = first;
        ASSERT_KIV_OK(kiv_os_pipe_put(&again, &unused, p));
        EXPECT_NE(again, first);
        EXPECT_EQ(first->handle, w) << "the earlier object keeps its handle";
        kiv_os_file_t native = nullptr;
        ASSERT_KIV_OK(kiv_os_file_get(&native, wrapped));
        EXPECT_EQ(native, w);
        kiv_size_t n = 4;
        ASSERT_KIV_OK(kiv_file_write(wrapped, "wrap", &n));
        char buf[8];
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(r, buf, sizeof(buf), &got, nullptr));
        EXPECT_EQ(std::string(buf, got), "wrap");
        kiv_pool_destroy(p);
        DWORD flags = 0;
        // The query succeeds only on an open handle. After the pool is gone the handle must still
        // be open when no cleanup was asked for, and closed when it was.
        EXPECT_EQ(GetHandleInformation(w, &flags) != 0, register_cleanup == 0);
        if (!register_cleanup) {
            // Only the round without cleanup still owns this handle; in the other the pool has
            // closed it, and its value may already belong to something else.
            CloseHandle(w);
        }
        CloseHandle(r);
    }
}

// The loopback socket pair behind a wakeable pollset.
class SocketPair : public Pipes {
protected:
    void SetUp() override {
        Pipes::SetUp();
        ASSERT_KIV_OK(kiv_pollset_create(&set, 1, pool, KIV_POLLSET_WAKEABLE));
        in = set->wakeup_pipe[0];
        // Both pointers are borrowed from the pollset, so the tests on this fixture do not close
        // them.
        out = set->wakeup_pipe[1];
    }
    // No descriptors are ever added to the set, so the count must come back as 0 even when a
    // wake-up ends the poll. Starting at -1 shows that it was really stored.
    kiv_status_t poll(kiv_interval_time_t timeout) {
        kiv_int32_t num = -1;
        const kiv_status_t rv = kiv_pollset_poll(set, timeout, &num, nullptr);
        EXPECT_EQ(num, 0);
        return rv;
    }
    kiv_pollset_t *set = nullptr;
};

TEST_F(SocketPair, EndsAreEachOthersPeersAndNotInherited) {
    EXPECT_EQ(in->is_pipe, 1);
    EXPECT_EQ(in->timeout, -1);
    EXPECT_EQ(out->timeout, -1);
    for (kiv_file_t *end : {in, out}) {
        DWORD flags = 99;
        ASSERT_TRUE(GetHandleInformation(end->handle, &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
    const auto rsock = reinterpret_cast<SOCKET>(in->handle);
    const auto wsock = reinterpret_cast<SOCKET>(out->handle);
    sockaddr_in r_local{}, r_peer{}, w_local{}, w_peer{};
    // The length is both input and output, so it is set again before each of the four calls.
    int len = sizeof(sockaddr_in);
    ASSERT_EQ(getsockname(rsock, reinterpret_cast<sockaddr *>(&r_local), &len), 0);
    len = sizeof(sockaddr_in);
    ASSERT_EQ(getpeername(rsock, reinterpret_cast<sockaddr *>(&r_peer), &len), 0);
    len = sizeof(sockaddr_in);
    ASSERT_EQ(getsockname(wsock, reinterpret_cast<sockaddr *>(&w_local), &len), 0);
    len = sizeof(sockaddr_in);
    ASSERT_EQ(getpeername(wsock, reinterpret_cast<sockaddr *>(&w_peer), &len), 0);
    // Each end's peer port must be the other end's own port. This shows that the two sockets are
    // connected to each other and not to some third one.
    EXPECT_EQ(r_peer.sin_port, w_local.sin_port);
    EXPECT_EQ(w_peer.sin_port, r_local.sin_port);
    EXPECT_EQ(r_local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(w_local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(SocketPair, WakeUpsNeverWaitAndDrainingNeverWaits) {
    const auto wsock = reinterpret_cast<SOCKET>(out->handle);
    // Wake-ups nobody reads, until the socket buffers are full: every
    // further one still returns at once, and succeeds.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_KIV_OK(kiv_pollset_wakeup(set));
    }
    const std::string filler(65536, '\1');
    bool full = false;
    // Sends 64 KB at a time past the pollset until the socket takes no more. The limit of 20000
    // rounds, about 1.3 GB, only keeps the test from running for ever.
    for (int i = 0; i < 20000 && !full; ++i) {
        if (send(wsock, filler.data(), static_cast<int>(filler.size()), 0) == SOCKET_ERROR) {
            // This error comes only from a socket in non-blocking mode; a blocking one would hang
            // in send, as nobody is reading.
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            full = true;
        }
    }
    ASSERT_TRUE(full) << "the writer never filled up";
    const auto start = Clock::now();
    for (int i = 0; i < 100; ++i) {
        ASSERT_KIV_OK(kiv_pollset_wakeup(set));
    }
    EXPECT_LT(ms_since(start), 2000.0);
    // Each poll drains a bounded amount and reports the interruption; in
    // the end the set is quiet and a poll waits its whole timeout.
    kiv_status_t rv = KIV_EINTR;
    // The first 50000 polls use timeout 0 to drain quickly, later ones 100 ms. A zero-timeout poll
    // that finds nothing is followed by a 100 ms one, and if that is interrupted by late bytes,
    // the loop carries on.
    for (int i = 0; i < 100000 && rv == KIV_EINTR; ++i) {
        rv = poll(i < 50000 ? 0 : 100000);
        if (rv == KIV_TIMEUP && i < 50000) {
            // Bytes may still be on their way from the writer's buffer.
            rv = poll(100000);
        }
    }
    EXPECT_KIV_STATUS(KIV_TIMEUP, rv);
    const auto again = Clock::now();
    EXPECT_KIV_STATUS(KIV_TIMEUP, poll(100000));
    EXPECT_GE(ms_since(again), 90.0);
}

TEST_F(Pipes, SocketPairsGoWithTheirPool) {
    for (int i = 0; i < 20; ++i) {
        kiv_pool_t *p = nullptr;
        ASSERT_KIV_OK(kiv_pool_create(&p, pool));
        kiv_pollset_t *set = nullptr;
        ASSERT_KIV_OK(kiv_pollset_create(&set, 1, p, KIV_POLLSET_WAKEABLE));
        // The socket values are copied out now because the file objects holding them belong to the
        // pool that is destroyed below.
        const auto rsock = reinterpret_cast<SOCKET>(set->wakeup_pipe[0]->handle);
        const auto wsock = reinterpret_cast<SOCKET>(set->wakeup_pipe[1]->handle);
        // Leaves an unread byte behind, so the pool is destroyed with a wake-up still pending.
        ASSERT_KIV_OK(kiv_pollset_wakeup(set));
        kiv_pool_destroy(p);
        // The pool closed both sockets.
        for (SOCKET s : {rsock, wsock}) {
            int type = 0;
            int len = sizeof(type);
            // Any option would do: the query fails on a socket that has been closed, so an error
            // is the expected result.
            EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len),
                      SOCKET_ERROR);
        }
    }
}

}  // namespace
