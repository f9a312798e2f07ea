// Endurance of kiv_socket_sendfile as a server uses it: one connection,
// more than 3 GB of a 1 MiB file call after call, every byte checked by the
// reader, and the process's memory where it started. The system's
// TransmitFile here keeps what it sent until the socket closes and runs out
// of buffers after about 1,450 such calls; the library's choice of path must
// not.
#include <winsock2.h>

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv_test.h"
#include "loopback.h"

namespace {

// What the process holds: committed memory and reserved address space
// (VirtualQuery over the whole space), and the system's own count of its
// private bytes.
struct Footprint {
    unsigned long long committed = 0;
    unsigned long long address_space = 0;
    unsigned long long pagefile = 0;
};

Footprint footprint() {
    Footprint f;
    MEMORY_BASIC_INFORMATION mbi;
    const char *p = nullptr;
    for (int i = 0; i < 1000000 && VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi; ++i) {
        if (mbi.State == MEM_COMMIT) {
            f.committed += mbi.RegionSize;
        }
        if (mbi.State != MEM_FREE) {
            f.address_space += mbi.RegionSize;
        }
        const char *next = static_cast<const char *>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) {
            break;
        }
        p = next;
    }
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) {
        f.pagefile = pmc.PagefileUsage;
    }
    return f;
}

long long grown_kb(unsigned long long before, unsigned long long after) {
    return (static_cast<long long>(after) - static_cast<long long>(before)) / 1024;
}

class SendfileEndurance : public kiv_test::PoolTest {
protected:
    void TearDown() override {
        if (!path_.empty()) {
            DeleteFileA(path_.c_str());
        }
        PoolTest::TearDown();
    }
    std::string path_;
};

TEST_F(SendfileEndurance, ThreeGigabytesOfOneMegabyteFilesOnOneConnection) {
    constexpr std::size_t kFile = 1 << 20;
    constexpr int kCalls = 3100;  // 3.25 GB
    constexpr ULONGLONG kLimitMs = 120000;
    constexpr long long kSlackKb = 8 * 1024;

    std::string content(kFile, '\0');
    unsigned x = 12345;
    for (char &c : content) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
    path_ = std::string(dir) + "kiv-endurance-" + std::to_string(GetCurrentProcessId()) + ".bin";
    HANDLE h = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, content.data(), kFile, &written, nullptr));
    CloseHandle(h);
    // The file as a server opens it for sendfile, and plainly: the calls
    // take turns.
    kiv_file_t *files[2] = {nullptr, nullptr};
    ASSERT_KIV_OK(kiv_file_open(&files[0], path_.c_str(), KIV_FOPEN_READ | KIV_FOPEN_SENDFILE_ENABLED,
                                KIV_FPROT_OS_DEFAULT, pool));
    ASSERT_KIV_OK(kiv_file_open(&files[1], path_.c_str(), KIV_FOPEN_READ, KIV_FPROT_OS_DEFAULT, pool));

    kiv_test::Pair p;
    ASSERT_KIV_OK(kiv_test::make_pair(&p, pool));
    // A stalled peer ends a call instead of hanging the test.
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.client, 20000000));
    ASSERT_KIV_OK(kiv_socket_timeout_set(p.server, 20000000));

    // The reader compares every byte with the file's, at the position the
    // stream has reached, until the end of the stream.
    std::atomic<unsigned long long> received{0};
    std::atomic<bool> mismatch{false};
    unsigned long long mismatch_at = 0;
    kiv_status_t read_status = KIV_EGENERAL;
    std::thread reader([&] {
        std::vector<char> buf(256 * 1024);
        unsigned long long at = 0;
        for (;;) {
            kiv_size_t n = buf.size();
            read_status = kiv_socket_recv(p.server, buf.data(), &n);
            if (read_status != KIV_SUCCESS) {
                break;
            }
            for (kiv_size_t done = 0; done < n && !mismatch;) {
                const std::size_t in_file = static_cast<std::size_t>(at % kFile);
                const std::size_t run = std::min<std::size_t>(n - done, kFile - in_file);
                if (std::memcmp(buf.data() + done, content.data() + in_file, run) != 0) {
                    mismatch_at = at;
                    mismatch = true;
                }
                done += run;
                at += run;
            }
            received.store(at, std::memory_order_release);
        }
    });

    auto send_one = [&](int i) {
        kiv_off_t offset = 0;
        kiv_size_t len = kFile;
        const kiv_status_t rv = kiv_socket_sendfile(p.client, files[i % 2], nullptr, &offset, &len, 0);
        if (rv != KIV_SUCCESS || len != kFile) {
            ADD_FAILURE() << "call " << i << " of " << kCalls << ": " << kiv_test::describe(rv) << ", " << len
                          << " bytes of " << kFile;
            return false;
        }
        return true;
    };
    // The first calls make what the socket keeps for sendfile; the memory
    // counts from there.
    const ULONGLONG start = GetTickCount64();
    int calls = 0;
    bool ok = true;
    for (; calls < 16 && ok; ++calls) {
        ok = send_one(calls);
    }
    const Footprint before = footprint();
    for (; calls < kCalls && ok && !mismatch; ++calls) {
        ok = send_one(calls);
        if (ok && GetTickCount64() - start > kLimitMs) {
            ADD_FAILURE() << "only " << calls + 1 << " of " << kCalls << " calls in " << kLimitMs / 1000
                          << " s: far too slow for a loopback connection";
            ok = false;
        }
    }
    const Footprint after = footprint();
    const ULONGLONG elapsed = GetTickCount64() - start;
    // The end of the stream lets the reader finish.
    EXPECT_KIV_OK(kiv_socket_shutdown(p.client, KIV_SHUTDOWN_WRITE));
    reader.join();

    EXPECT_FALSE(mismatch) << "the stream differs from the file at byte " << mismatch_at;
    EXPECT_KIV_STATUS(KIV_EOF, read_status);
    ASSERT_TRUE(ok);
    EXPECT_EQ(calls, kCalls);
    EXPECT_EQ(received.load(), static_cast<unsigned long long>(kCalls) * kFile);
    const std::string grown =
        "committed memory grew by " + std::to_string(grown_kb(before.committed, after.committed)) +
        " KB, address space by " + std::to_string(grown_kb(before.address_space, after.address_space)) +
        " KB, private bytes by " + std::to_string(grown_kb(before.pagefile, after.pagefile)) + " KB over " +
        std::to_string(kCalls - 16) + " calls in " + std::to_string(elapsed) + " ms";
    EXPECT_LT(grown_kb(before.committed, after.committed), kSlackKb) << grown;
    EXPECT_LT(grown_kb(before.address_space, after.address_space), kSlackKb) << grown;
    EXPECT_LT(grown_kb(before.pagefile, after.pagefile), kSlackKb) << grown;
    std::printf("[ endurance] %s\n", grown.c_str());
}

}  // namespace
