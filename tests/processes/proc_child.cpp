// The child of the process tests: proc_child <mode> [args...]. Each mode
// shows one thing a parent can only learn from a real child:
//   argv            each argument as the C run-time split it, as UTF-8 hex
//   echo            standard input copied to standard output
//   streams T1 T2   T1 to standard output, T2 to standard error
//   exit N          exits with code N (any base strtoul takes)
//   hang            sleeps until killed
//   env             every variable of its environment, one a line
//   cwd             its working directory
//   stdin           whether its standard input is INVALID_HANDLE_VALUE, null
//                   or present
//   signal H        SetEvent on the handle value H (hex), to see whether a
//                   handle was inherited
//   waitall         starts children of its own and reports what
//                   kiv_proc_wait_all_procs says of them
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "kiv.h"

namespace {

void write_out(const std::string &s) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
}

std::string utf8(const wchar_t *w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) {
        WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    }
    return s;
}

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

int mode_argv(int argc, wchar_t **argv) {
    std::string out;
    for (int i = 2; i < argc; ++i) {
        out += "arg " + hex(utf8(argv[i])) + "\n";
    }
    out += "end\n";
    write_out(out);
    return 0;
}

int mode_echo() {
    char buf[65536];
    DWORD n;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (ReadFile(in, buf, sizeof(buf), &n, nullptr) && n > 0) {
        DWORD written;
        if (!WriteFile(out, buf, n, &written, nullptr)) {
            return 3;
        }
    }
    return 0;
}

int mode_streams(int argc, wchar_t **argv) {
    if (argc < 4) {
        return 2;
    }
    write_out(utf8(argv[2]));
    const std::string e = utf8(argv[3]);
    DWORD written;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), e.data(), static_cast<DWORD>(e.size()), &written, nullptr);
    return 0;
}

int mode_env() {
    std::string out;
    wchar_t *env = GetEnvironmentStringsW();
    for (const wchar_t *p = env; *p != L'\0'; p += std::wcslen(p) + 1) {
        out += utf8(p) + "\n";
    }
    FreeEnvironmentStringsW(env);
    write_out(out);
    return 0;
}

int mode_cwd() {
    wchar_t dir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, dir);
    write_out(utf8(dir) + "\n");
    return 0;
}

int mode_stdin() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    write_out(in == INVALID_HANDLE_VALUE ? "stdin invalid\n"
              : in == nullptr            ? "stdin null\n"
                                         : "stdin present\n");
    return 0;
}

int mode_signal(int argc, wchar_t **argv) {
    if (argc < 3) {
        return 2;
    }
    const auto value = static_cast<ULONG_PTR>(std::wcstoul(argv[2], nullptr, 16));
    const BOOL ok = SetEvent(reinterpret_cast<HANDLE>(value));
    write_out(ok ? "set\n" : "not set\n");
    return 0;
}

// Starts a child of this program in the given mode.
kiv_status_t start(kiv_proc_t *proc, const char *mode, const char *arg, kiv_pool_t *pool) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::string me = utf8(self);
    kiv_procattr_t *attr;
    kiv_status_t rv = kiv_procattr_create(&attr, pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    const char *args[] = {me.c_str(), mode, arg, nullptr};
    return kiv_proc_create(proc, me.c_str(), args, nullptr, attr, pool);
}

void report(const char *what, kiv_status_t rv, const kiv_proc_t &rec, int code) {
    char line[200];
    std::snprintf(line, sizeof(line), "%s %d %ld %d\n", what, rv, static_cast<long>(rec.pid), code);
    write_out(line);
}

int mode_waitall() {
    if (kiv_initialize() != KIV_SUCCESS) {
        return 2;
    }
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    kiv_proc_t rec;
    int code = -1;
    kiv_exit_why_e why;

    rec.pid = 12345;
    report("none", kiv_proc_wait_all_procs(&rec, &code, &why, KIV_NOWAIT, pool), rec, code);

    kiv_proc_t a, b;
    if (start(&a, "hang", nullptr, pool) != KIV_SUCCESS || start(&b, "hang", nullptr, pool) != KIV_SUCCESS) {
        return 3;
    }
    char ids[100];
    std::snprintf(ids, sizeof(ids), "ids %ld %ld\n", static_cast<long>(a.pid), static_cast<long>(b.pid));
    write_out(ids);
    rec.pid = 12345;
    report("running", kiv_proc_wait_all_procs(&rec, &code, &why, KIV_NOWAIT, pool), rec, code);

    // a ends with code 7 and stays unreaped, so the process list may still
    // show it.
    kiv_proc_kill(&a, 7);
    WaitForSingleObject(static_cast<HANDLE>(a.handle), INFINITE);
    rec.pid = 12345;
    code = -1;
    report("one_ended", kiv_proc_wait_all_procs(&rec, &code, &why, KIV_NOWAIT, pool), rec, code);

    kiv_proc_kill(&b, 5);
    rec.pid = 12345;
    code = -1;
    report("wait", kiv_proc_wait_all_procs(&rec, &code, &why, KIV_WAIT, pool), rec, code);
    kiv_proc_wait(&a, nullptr, nullptr, KIV_WAIT);
    kiv_proc_wait(&b, nullptr, nullptr, KIV_WAIT);
    rec.pid = 12345;
    report("after", kiv_proc_wait_all_procs(&rec, &code, &why, KIV_NOWAIT, pool), rec, code);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc < 2) {
        return 2;
    }
    const std::wstring mode = argv[1];
    if (mode == L"argv") {
        return mode_argv(argc, argv);
    }
    if (mode == L"echo") {
        return mode_echo();
    }
    if (mode == L"streams") {
        return mode_streams(argc, argv);
    }
    if (mode == L"exit") {
        return static_cast<int>(argc > 2 ? std::wcstoul(argv[2], nullptr, 0) : 0);
    }
    if (mode == L"hang") {
        Sleep(INFINITE);
        return 0;
    }
    if (mode == L"env") {
        return mode_env();
    }
    if (mode == L"cwd") {
        return mode_cwd();
    }
    if (mode == L"stdin") {
        return mode_stdin();
    }
    if (mode == L"signal") {
        return mode_signal(argc, argv);
    }
    if (mode == L"waitall") {
        return mode_waitall();
    }
    return 2;
}
