// The DLL imports only the system libraries that every process of the
// library uses; those that serve one call each (SHELL32 for splitting the
// command line, RPCRT4 for UUIDs) are loaded by that call, and loading the
// DLL maps nothing else (the stack protector's guard comes without
// crypt32 and user32). Each of these costs a process megabytes once it is
// mapped. The import directory is read through the system's own PE reader
// (dbghelp).
#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "kiv_test.h"

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The names of the libraries in the module's import directory, upper case.
std::set<std::string> imported_libraries(HMODULE module) {
    std::set<std::string> names;
    ULONG size = 0;
    auto *desc = static_cast<const IMAGE_IMPORT_DESCRIPTOR *>(
        ImageDirectoryEntryToData(module, TRUE, IMAGE_DIRECTORY_ENTRY_IMPORT, &size));
    if (desc == nullptr) {
        return names;
    }
    const auto *base = reinterpret_cast<const char *>(module);
    for (; desc->Name != 0; ++desc) {
        names.insert(upper(base + desc->Name));
    }
    return names;
}

TEST(Imports, OnlyWhatEveryProcessUses) {
    HMODULE dll = GetModuleHandleA("libkiv-0.dll");
    ASSERT_NE(dll, nullptr);
    const std::set<std::string> imported = imported_libraries(dll);
    ASSERT_TRUE(imported.count("KERNEL32.DLL")) << "the import directory was not read";
    // MSWSOCK holds TransmitFile, which sendfile calls directly; it is small
    // and maps beside WS2_32, which start-up needs.
    const std::set<std::string> allowed = {"ADVAPI32.DLL", "KERNEL32.DLL", "MSVCRT.DLL", "MSWSOCK.DLL",
                                           "WS2_32.DLL"};
    for (const std::string &name : imported) {
        EXPECT_TRUE(allowed.count(name)) << "imports " << name;
    }
    EXPECT_FALSE(imported.count("SHELL32.DLL"));
    EXPECT_FALSE(imported.count("RPCRT4.DLL"));
    // Nothing comes in through a delay-load table either.
    ULONG size = 0;
    EXPECT_EQ(ImageDirectoryEntryToData(dll, TRUE, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, &size), nullptr);
}

// The standard output of a program beside this one, run with no arguments.
std::string run_beside(const wchar_t *name) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + name;
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
        return "";
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + path + L"\"";
    const BOOL started =
        CreateProcessW(path.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(write_end);
    std::string out;
    if (started) {
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(read_end, buf, sizeof(buf), &got, nullptr) && got > 0) {
            out.append(buf, got);
        }
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(read_end);
    return out;
}

// In a process of its own (this test program maps SHELL32 itself, and the
// stack protector's support library maps crypt32 and user32 into it): the
// library maps none of them when it starts, and the one-call libraries come
// with their calls.
TEST(Imports, AProcessOfTheLibraryMapsOnlyWhatItUses) {
    const std::string out = run_beside(L"modules_child.exe");
    ASSERT_NE(out.find("uuid "), std::string::npos) << "the child did not run through: " << out;
    if (out.find("before user32 0 crypt32 0 shell32 0 rpcrt4 0") == std::string::npos) {
        GTEST_SKIP() << "the system maps these libraries into every process here: " << out;
    }
    EXPECT_NE(out.find("started user32 0 crypt32 0 shell32 0 rpcrt4 0"), std::string::npos) << out;
    // Each call maps its library (SHELL32 maps user32 with it).
    const auto line = [&](const char *step) {
        const std::size_t at = out.find(std::string(step) + " ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_NE(line("app").find("shell32 1"), std::string::npos) << out;
    EXPECT_NE(line("uuid").find("rpcrt4 1"), std::string::npos) << out;
}

}  // namespace
