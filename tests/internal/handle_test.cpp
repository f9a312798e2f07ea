// The scoped handle owners of the library: closing on every exit without
// clobbering the error that a failure path is about to report.
#include <utility>

#include "internal/handle.h"
#include "kiv_test.h"

namespace {

bool is_open(HANDLE h) {
    DWORD flags;
    return GetHandleInformation(h, &flags) != 0;
}

TEST(ScopedHandle, ClosingKeepsTheLastError) {
    HANDLE raw = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        kiv::UniqueHandle event(raw);
        // As after a failing call whose error is still to be read.
        SetLastError(ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(is_open(raw)) << "the destructor closed the handle";
}

TEST(ScopedHandle, ResetAndMoveCloseTheOldHandleAndKeepTheError) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    kiv::UniqueHandle a(first);
    kiv::UniqueHandle b(second);
    SetLastError(ERROR_ACCESS_DENIED);
    a = std::move(b);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
    EXPECT_FALSE(b.valid());
    SetLastError(ERROR_INVALID_NAME);
    a.reset();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_FALSE(is_open(second));
}

TEST(ScopedHandle, ReleaseHandsTheHandleOver) {
    HANDLE raw = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(raw, nullptr);
    {
        kiv::UniqueHandle event(raw);
        EXPECT_EQ(event.release(), raw);
        EXPECT_FALSE(event.valid());
    }
    EXPECT_TRUE(is_open(raw));
    EXPECT_TRUE(CloseHandle(raw));
}

TEST(ScopedHandle, BothKernelFailureValuesMeanNone) {
    // CreateFileW fails with INVALID_HANDLE_VALUE, CreateEventA with null;
    // neither may be closed.
    SetLastError(ERROR_FILE_NOT_FOUND);
    {
        kiv::UniqueHandle none(INVALID_HANDLE_VALUE);
        EXPECT_FALSE(none.valid());
        kiv::UniqueHandle null(nullptr);
        EXPECT_FALSE(null);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(ScopedHandle, ClosingASocketKeepsTheWinsockError) {
    SOCKET raw = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(raw, INVALID_SOCKET) << WSAGetLastError();
    {
        kiv::UniqueSocket sock(raw);
        WSASetLastError(WSAECONNREFUSED);
    }
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    // The socket is gone: asking for its type fails.
    int type = 0;
    int len = sizeof type;
    EXPECT_EQ(getsockopt(raw, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len), SOCKET_ERROR);
}

}  // namespace
