// The second process and the file sizes of the sharing tests.
#include "sharing_support.h"

#include <vector>

#include "child.h"

namespace sharing_test {

std::wstring quote(const std::wstring &arg) {
    // An empty argument still needs quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: one there becomes 2 * 1 + 1 = 3, elsewhere
        // it stays single.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Doubled so that trailing backslashes don't escape the closing quote.
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

long run_program(const std::wstring &exe, const std::wstring &args) {
    const std::wstring path = kiv_test::program_dir() + exe;
    std::wstring line = quote(path) + L" " + args;
    std::vector<wchar_t> buf(line.begin(), line.end());
    buf.push_back(L'\0');
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path.c_str(), buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return -1;
    }
    CloseHandle(pi.hThread);
    long rv = -2;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        rv = static_cast<long>(code);
    } else {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    CloseHandle(pi.hProcess);
    return rv;
}

long long ScratchTest::file_size(const std::string &name) const {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wpath(name).c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    // Widened before the shift: high 1, low 0 gives 4294967296.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace sharing_test
