// The system's message texts, taken as UTF-16 and handed out as UTF-8 (the
// ANSI code page could not represent every language's text).
#include "internal/platform.h"
#include "internal/win.h"

namespace kiv {

std::size_t system_message(unsigned long n, char *buf, std::size_t bufsize) noexcept {
    wchar_t wide[1024];
    const DWORD wlen = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, n,
                                      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), wide,
                                      static_cast<DWORD>(sizeof(wide) / sizeof(wide[0])), nullptr);
    if (wlen == 0 || bufsize < 2) {
        return 0;
    }
    // WideCharToMultiByte fails when the text does not fit, which callers
    // treat like a missing text, as they would a short buffer for the system.
    const int room = bufsize - 1 > 0x7fffffff ? 0x7fffffff : static_cast<int>(bufsize - 1);
    const int len =
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(wlen), buf, room, nullptr, nullptr);
    if (len <= 0) {
        return 0;
    }
    buf[len] = '\0';
    return static_cast<std::size_t>(len);
}

}  // namespace kiv
