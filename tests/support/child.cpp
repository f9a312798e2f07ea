// Running the helper program as a child process.
#include "child.h"

#include <windows.h>

#include <cwctype>

namespace kiv_test {

namespace {

// The first call, with no buffer, returns the length including the terminating null, and the
// second returns it without, so the resize drops the extra character. An unset variable and one
// set to nothing both come back as an empty string.
std::wstring env_var(const wchar_t *name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) {
        return std::wstring();
    }
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    return value;
}

// An entry has the form NAME=value, and the length check comes first, so the loop never runs past
// the end of name. Case is ignored because Windows treats variable names that way: "Path=C:\x"
// matches "PATH", with the '=' at index 4 and four letters to compare.
bool same_name(const std::wstring &entry, const std::wstring &name) {
    // Hidden per-drive entries ("=C:=C:\...") start with '='.
    const std::size_t eq = entry.find(L'=', 1);
    if (eq != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < eq; ++i) {
        if (std::towupper(entry[i]) != std::towupper(name[i])) {
            return false;
        }
    }
    return true;
}

// This process's environment with the extra variables set (replacing
// variables of the same name), as a block for CreateProcessW.
std::wstring environment_with(const std::vector<std::pair<std::wstring, std::wstring>> &extra) {
    std::wstring block;
    wchar_t *env = GetEnvironmentStringsW();
    // The block is a run of null-terminated strings closed by an empty one, hence the step of
    // length plus one.
    for (const wchar_t *p = env; *p != L'\0'; p += wcslen(p) + 1) {
        const std::wstring entry(p);
        bool replaced = false;
        for (const auto &kv : extra) {
            replaced = replaced || same_name(entry, kv.first);
        }
        if (!replaced) {
            block += entry;
            block += L'\0';
        }
    }
    FreeEnvironmentStringsW(env);
    for (const auto &kv : extra) {
        block += kv.first + L"=" + kv.second;
        block += L'\0';
    }
    // An empty string marks the end of the block; without it CreateProcessW would read on past the
    // last variable.
    block += L'\0';
    return block;
}

// Reads the thread's last-error value, so call it straight after the failing function, before a
// CloseHandle or other API call can replace that value.
std::string last_error_text(const char *what) {
    return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

}  // namespace

std::wstring program_dir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    // Keeps the separator itself: in "C:\t\a.exe" the last one is at index 4, so five characters
    // remain, "C:\t\".
    dir.resize(dir.find_last_of(L"\\/") + 1);
    return dir;
}

std::wstring helper_path() {
    return program_dir() + L"kiv_test_helper.exe";
}

std::wstring quote_argument(const std::wstring &arg) {
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // A run of n backslashes before a quote becomes 2n + 1: the pairs stand for the
            // backslashes and the odd one escapes the quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            // Backslashes with no quote after them are literal and stay as they are.
            out.append(backslashes, L'\\');
        }
        out += arg[i];
    }
    return out + L"\"";
}

// Standard output and standard error share one pipe, so both end up in output, in the order
// written. If the pipe or the process cannot be created, started stays false and error says why.
ChildResult run_helper(const std::wstring &args,
                       const std::vector<std::pair<std::wstring, std::wstring>> &extra_env) {
    ChildResult result;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
        result.error = last_error_text("CreatePipe");
        return result;
    }
    // Both ends were created inheritable; only the write end is meant for the child.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    std::wstring cmd = quote_argument(helper_path()) + L" - " + args;
    std::wstring env = environment_with(extra_env);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi = {};
    // Handle inheritance must be on for the write end to reach the child. The command line is
    // passed as a writable buffer because CreateProcessW may modify it.
    const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                   env.data(), nullptr, &si, &pi);
    if (!ok) {
        result.error = last_error_text("CreateProcessW");
    }
    // This copy must be closed before reading: while any write handle is open, ReadFile would wait
    // for more data instead of reporting the end.
    CloseHandle(write_end);
    if (ok) {
        char buf[4096];
        DWORD got;
        // The pipe is drained before the wait for exit, since a child blocked on a full pipe would
        // never end.
        while (ReadFile(read_end, buf, sizeof(buf), &got, nullptr) && got > 0) {
            result.output.append(buf, got);
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &result.exit_code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        result.started = true;
    }
    CloseHandle(read_end);
    return result;
}

bool have_wine_loader() {
    // Wine's ntdll exports wine_get_version and the one in Windows does not; run_helper_unix also
    // needs the WINELOADER path to build its command.
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr &&
           !env_var(L"WINELOADER").empty();
}

// The pipe exists before the loader starts, so the helper finds it whenever it gets there. With no
// process to wait for, the end of the pipe marks the end of the report, and exit_code keeps its
// default of 0.
ChildResult run_helper_unix(const std::vector<std::wstring> &args,
                            const std::vector<std::pair<std::wstring, std::wstring>> &extra_env) {
    ChildResult result;
    static int serial = 0;
    // The process id separates test programs running at once, and the serial number separates
    // calls within one: the first call ends in "-1", the next in "-2".
    const std::wstring pipe_name = L"\\\\.\\pipe\\kiv-test-helper-" + std::to_wstring(GetCurrentProcessId()) +
                                   L"-" + std::to_wstring(++serial);
    // Overlapped mode lets the wait for a connection have a time limit, which a blocking
    // ConnectNamedPipe could not.
    HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 1 << 16, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        result.error = last_error_text("CreateNamedPipeW");
        return result;
    }
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    // The loader is a Unix program: Wine starts it with a Unix environment
    // made from the block given here, and it runs the helper as a new Wine
    // process of the same prefix. No process handle comes back.
    std::wstring cmd = quote_argument(env_var(L"WINELOADER")) + L" " + quote_argument(helper_path()) + L" " +
                       quote_argument(pipe_name);
    for (const std::wstring &a : args) {
        cmd += L" " + quote_argument(a);
    }
    std::wstring env = environment_with(extra_env);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                        nullptr, &si, &pi)) {
        result.error = last_error_text("CreateProcessW of the Wine loader");
        CloseHandle(ov.hEvent);
        CloseHandle(server);
        return result;
    }
    if (pi.hProcess != nullptr) {
        CloseHandle(pi.hProcess);
    }
    if (pi.hThread != nullptr) {
        CloseHandle(pi.hThread);
    }

    bool connected = ConnectNamedPipe(server, &ov) != 0;
    if (!connected) {
        const DWORD e = GetLastError();
        // The helper may connect between the creation of the pipe and this call; that is reported
        // as an error but means success.
        if (e == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (e == ERROR_IO_PENDING) {
            // A guard against a helper that never starts, not a timing
            // assumption: a start takes well under a second.
            if (WaitForSingleObject(ov.hEvent, 120000) == WAIT_OBJECT_0) {
                DWORD unused;
                // The signalled event only says that the operation finished; this tells whether it
                // succeeded.
                connected = GetOverlappedResult(server, &ov, &unused, FALSE) != 0;
            } else {
                CancelIo(server);
                result.error = "the helper did not connect within 120 s";
            }
        } else {
            result.error = "ConnectNamedPipe failed with error " + std::to_string(e);
        }
    }
    if (connected) {
        char buf[4096];
        for (;;) {
            DWORD got = 0;
            ResetEvent(ov.hEvent);
            // A read may complete at once or stay pending; GetOverlappedResult below waits if
            // needed and gives the byte count in both cases.
            if (!ReadFile(server, buf, sizeof(buf), nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            // The read fails once the helper has closed its end and the data is used up, which is
            // the normal way out of the loop.
            if (!GetOverlappedResult(server, &ov, &got, TRUE) || got == 0) {
                break;
            }
            result.output.append(buf, got);
        }
        result.started = true;
    }
    CloseHandle(ov.hEvent);
    CloseHandle(server);
    return result;
}

}  // namespace kiv_test
