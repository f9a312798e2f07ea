// The scratch-directory fixture of the file tests.
#include "scratch.h"

#include <atomic>
#include <vector>

namespace kiv_test {

namespace {

// Gives each test a directory of its own below the system's temporary one, and helpers that write,
// read and open files there by name. SetUp makes the pool, then the directory, and keeps its path
// in dir_ for TearDown. Files from open belong to the pool, while put and contents go straight to
// Win32 and close their own handles. The counter is shared by all tests of the process and gives
// each attempt a new name.
std::atomic<unsigned> g_counter{0};

// Works depth first, because RemoveDirectoryW takes only an empty directory. Failures are ignored,
// so a file still held open leaves its directories behind.
void remove_tree(const std::wstring &dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring full = dir + L"\\" + name;
            // DeleteFileW refuses a read-only file. The directory test below still works, as fd
            // keeps the attributes found by the search.
            SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(full);
            } else {
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

}  // namespace

void ScratchTest::SetUp() {
    PoolTest::SetUp();
    wchar_t temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    // When the buffer is too small, the result is the size needed, not the length written.
    ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
    std::wstring dir(temp, n);
    if (!dir.empty() && dir.back() == L'\\') {
        dir.pop_back();
    }
    // Wine reuses process identifiers from run to run, so the name also
    // carries the start time, and a name still in use is passed over.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    for (int attempt = 0;; ++attempt) {
        const std::wstring candidate = dir + L"\\kiv-files-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                       std::to_wstring(now.QuadPart % 1000000007) + L"-" +
                                       std::to_wstring(g_counter++);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            dir_ = narrow(candidate);
            break;
        }
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        // Attempts 0 to 99 may each meet a taken name; the 101st collision fails the test.
        ASSERT_LT(attempt, 100);
    }
}

void ScratchTest::TearDown() {
    // The pool closes every file first, so that everything can be removed.
    PoolTest::TearDown();
    pool = nullptr;
    // Empty when SetUp failed before making the directory; an empty path would turn the search
    // into \*, the root of the current drive.
    if (!dir_.empty()) {
        remove_tree(widen(dir_));
    }
}

std::string ScratchTest::contents(const std::string &name) const {
    HANDLE h =
        CreateFileW(wpath(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Stands for every failure to open, not only an absent file.
        return "<missing>";
    }
    std::string out;
    char buf[65536];
    DWORD got;
    while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0) {
        out.append(buf, got);
    }
    CloseHandle(h);
    return out;
}

void ScratchTest::put(const std::string &name, const std::string &bytes) const {
    HANDLE h = CreateFileW(wpath(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
    CloseHandle(h);
}

kiv_file_t *ScratchTest::open(const std::string &name, kiv_int32_t flags) {
    kiv_file_t *f = nullptr;
    const kiv_status_t rv = kiv_file_open(&f, path(name).c_str(), flags, KIV_FPROT_OS_DEFAULT, pool);
    // EXPECT rather than ASSERT, which needs a void function; callers get null on failure.
    EXPECT_KIV_OK(rv) << " opening " << name;
    return rv == KIV_SUCCESS ? f : nullptr;
}

}  // namespace kiv_test
