// Test-side text helpers that go through the system itself.
#include "win_text.h"

#include <windows.h>

#include <atomic>

namespace kiv_test {

// The byte count is passed explicitly, so embedded zero bytes are converted and no terminator is
// counted in the result.
std::wstring widen(const std::string &utf8) {
    // A null buffer of size 0 makes the call return the length needed. Empty input gives 0 here,
    // so the result is an empty string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring &wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::string unique_name(const std::string &stem) {
    // The increment is atomic and comes before the read, so numbers start at 1 and concurrent
    // callers get different ones.
    static std::atomic<unsigned> counter{0};
    return "kiv-test-" + stem + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

}  // namespace kiv_test
