// Pipe ends that do not wait: writes that make no progress, gather writes
// cut short, overlapped writes that time out, and read time-outs.
#include <cstring>
#include <string>

#include "files/file_internal.h"
#include "scratch.h"

namespace {

using kiv_test::ScratchTest;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    }
    return s;
}

// A named pipe whose server end the library writes (or reads) through, and
// whose client end the test drains (or fills) with the system calls.
class PipeTest : public ScratchTest {
protected:
    void make(DWORD open_mode, DWORD pipe_mode, kiv_int32_t flags) {
        const std::wstring name = L"\\\\.\\pipe\\kiv-files-pipe-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(serial_++);
        server_ = CreateNamedPipeW(name.c_str(), open_mode, PIPE_TYPE_BYTE | pipe_mode, 1, kPipeBuffer,
                                   kPipeBuffer, 0, nullptr);
        ASSERT_NE(server_, INVALID_HANDLE_VALUE) << GetLastError();
        const DWORD access = (open_mode & PIPE_ACCESS_OUTBOUND) ? GENERIC_READ : GENERIC_WRITE;
        client_ = CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client_, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_KIV_OK(kiv_os_file_put(&file_, &server_, flags, pool));
        file_->is_pipe = 1;
    }
    // Gives the object the OVERLAPPED record and timeout of a pipe end that
    // does not wait.
    void make_overlapped(kiv_interval_time_t timeout) {
        file_->timeout = timeout;
        file_->overlapped = static_cast<OVERLAPPED *>(kiv_pcalloc(pool, sizeof(OVERLAPPED)));
        file_->overlapped->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        event_ = file_->overlapped->hEvent;
    }
    void TearDown() override {
        CloseHandle(client_);
        CloseHandle(server_);
        if (event_ != nullptr) {
            CloseHandle(event_);
        }
        ScratchTest::TearDown();
    }
    std::string drain() {
        std::string out;
        DWORD avail = 0;
        while (PeekNamedPipe(client_, nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
            std::string buf(avail, '\0');
            DWORD got = 0;
            EXPECT_TRUE(ReadFile(client_, buf.data(), avail, &got, nullptr));
            out.append(buf, 0, got);
        }
        return out;
    }

    static constexpr DWORD kPipeBuffer = 1024;
    static inline int serial_ = 0;
    HANDLE server_ = INVALID_HANDLE_VALUE;
    HANDLE client_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    kiv_file_t *file_ = nullptr;
};

TEST_F(PipeTest, FullWritesStopWhenNothingIsTaken) {
    // A non-waiting pipe with a full buffer reports success and 0 bytes.
    make(PIPE_ACCESS_OUTBOUND, PIPE_NOWAIT, KIV_FOPEN_WRITE);
    const std::string data = pattern(8 * kPipeBuffer, 1);
    kiv_size_t written = 12345;
    EXPECT_KIV_STATUS(KIV_EAGAIN, kiv_file_write_full(file_, data.data(), data.size(), &written));
    EXPECT_LT(written, data.size());
    const std::string got = drain();
    EXPECT_EQ(got.size(), written);
    EXPECT_BYTES_EQ(got, data.substr(0, written));
    // puts does not report a write that was cut short as success.
    ASSERT_KIV_OK(kiv_file_puts("", file_));
    EXPECT_KIV_STATUS(KIV_EAGAIN, kiv_file_puts(data.c_str(), file_));
}

TEST_F(PipeTest, GatherWritesNeverSkipBytes) {
    make(PIPE_ACCESS_OUTBOUND, PIPE_NOWAIT, KIV_FOPEN_WRITE);
    // The second element does not fit behind the first, the third would.
    std::string a = pattern(600, 2);
    std::string b = pattern(600, 3);
    std::string c = pattern(300, 4);
    const kiv_iovec_t vec[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    const std::string all = a + b + c;
    kiv_size_t n = 0;
    const kiv_status_t rv = kiv_file_writev(file_, vec, 3, &n);
    EXPECT_TRUE(rv == KIV_SUCCESS || rv == KIV_EAGAIN) << kiv_test::describe(rv);
    std::string got = drain();
    ASSERT_EQ(got.size(), n);
    EXPECT_BYTES_EQ(got, all.substr(0, n));

    // The full form finishes what fits, exactly once, and says how far it got.
    std::string sent = got;
    while (sent.size() < all.size()) {
        kiv_iovec_t rest[3];
        kiv_size_t count = 0;
        size_t skip = sent.size();
        for (const auto &v : vec) {
            if (skip >= v.len) {
                skip -= v.len;
                continue;
            }
            rest[count++] = {static_cast<char *>(v.base) + skip, v.len - skip};
            skip = 0;
        }
        kiv_size_t w = 0;
        const kiv_status_t frv = kiv_file_writev_full(file_, rest, count, &w);
        ASSERT_TRUE(frv == KIV_SUCCESS || frv == KIV_EAGAIN) << kiv_test::describe(frv);
        got = drain();
        ASSERT_EQ(got.size(), w);
        sent += got;
        ASSERT_BYTES_EQ(sent, all.substr(0, sent.size()));
        ASSERT_TRUE(w > 0 || frv == KIV_EAGAIN);
    }
}

// The full gather write itself meets the short write: it goes on from
// exactly where the gather write stopped, inside an element or at its
// start, and reports every byte it wrote once.
TEST_F(PipeTest, FullGatherWriteGoesOnAfterAShortOne) {
    make(PIPE_ACCESS_OUTBOUND, PIPE_NOWAIT, KIV_FOPEN_WRITE);
    const std::string a = pattern(600, 5), b = pattern(700, 6), c = pattern(300, 7);
    const std::string all = a + b + c;
    std::string sent;
    int rounds = 0;
    while (sent.size() < all.size() && rounds++ < 100) {
        // What is left of a, b and c after the bytes sent so far.
        const std::string *parts[] = {&a, &b, &c};
        kiv_iovec_t rest[3];
        kiv_size_t count = 0;
        size_t skip = sent.size();
        for (const std::string *part : parts) {
            if (skip >= part->size()) {
                skip -= part->size();
                continue;
            }
            rest[count++] = {const_cast<char *>(part->data()) + skip, part->size() - skip};
            skip = 0;
        }
        // A little is already waiting, so that the first element fits and
        // a later one does not.
        DWORD w = 0;
        ASSERT_TRUE(WriteFile(server_, "....", 4, &w, nullptr));
        kiv_size_t n = 0;
        const kiv_status_t rv = kiv_file_writev_full(file_, rest, count, &n);
        ASSERT_TRUE(rv == KIV_SUCCESS || rv == KIV_EAGAIN) << kiv_test::describe(rv);
        const std::string got = drain();
        ASSERT_EQ(got.size(), n + 4);
        sent += got.substr(4);
        ASSERT_BYTES_EQ(sent, all.substr(0, sent.size()));
    }
    EXPECT_BYTES_EQ(sent, all);
}

// A gather write whose second element cannot be read stops there with the
// system's error and counts only the first; the full form passes it on.
TEST_F(PipeTest, GatherWriteStopsAtAnElementThatFails) {
    make(PIPE_ACCESS_OUTBOUND, PIPE_WAIT, KIV_FOPEN_WRITE);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    void *unreadable = VirtualAlloc(nullptr, si.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(unreadable, nullptr);
    const std::string a = pattern(100, 8), c = pattern(50, 9);
    const kiv_iovec_t vec[] = {
        {const_cast<char *>(a.data()), a.size()}, {unreadable, 64}, {const_cast<char *>(c.data()), c.size()}};
    kiv_size_t n = 12345;
    const kiv_status_t rv = kiv_file_writev(file_, vec, 3, &n);
    kiv_size_t full_n = 12345;
    const kiv_status_t full_rv = kiv_file_writev_full(file_, vec, 3, &full_n);
    VirtualFree(unreadable, 0, MEM_RELEASE);
    EXPECT_NE(rv, KIV_SUCCESS);
    EXPECT_EQ(n, a.size());
    EXPECT_EQ(full_rv, rv);
    EXPECT_EQ(full_n, a.size());
    EXPECT_BYTES_EQ(drain(), a + a) << "nothing of the failed element nor after it";
}

TEST_F(PipeTest, TimedOutOverlappedWritesAreCountedOnce) {
    make(PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, PIPE_WAIT, KIV_FOPEN_WRITE);
    make_overlapped(0);
    const std::string data = pattern(20000, 5);
    std::string received;
    size_t sent = 0;
    int would_block = 0;
    while (sent < data.size()) {
        kiv_size_t n = 0;
        const kiv_status_t rv =
            kiv_file_write_full(file_, data.data() + sent, std::min<size_t>(700, data.size() - sent), &n);
        sent += n;
        if (rv == KIV_EAGAIN) {
            // Exactly what was reported has arrived: nothing is sent twice
            // when the rest is tried again.
            ++would_block;
            received += drain();
            ASSERT_EQ(received.size(), sent);
        } else {
            ASSERT_KIV_OK(rv);
        }
    }
    received += drain();
    EXPECT_GT(would_block, 0);
    EXPECT_BYTES_EQ(received, data);
}

TEST_F(PipeTest, ReadTimeoutExpires) {
    make(PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_WAIT, KIV_FOPEN_READ);
    make_overlapped(2000);  // 2 ms, and nobody writes
    char buf[16];
    kiv_size_t n = sizeof(buf);
    EXPECT_KIV_STATUS(KIV_TIMEUP, kiv_file_read(file_, buf, &n));
    EXPECT_EQ(n, 0u);
    DWORD w = 0;
    ASSERT_TRUE(WriteFile(client_, "late", 4, &w, nullptr));
    n = sizeof(buf);
    ASSERT_KIV_OK(kiv_file_read(file_, buf, &n));
    EXPECT_EQ(std::string(buf, n), "late");
    // The writer goes away: end of file.
    CloseHandle(client_);
    client_ = INVALID_HANDLE_VALUE;
    n = sizeof(buf);
    EXPECT_KIV_STATUS(KIV_EOF, kiv_file_read(file_, buf, &n));
}

}  // namespace
