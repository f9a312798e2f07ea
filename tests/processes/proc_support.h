// Starting the test child (proc_child.exe, built beside the tests) and
// talking to it over its pipes.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "kiv_test.h"

namespace proc_test {

// The full path of a program beside the running test, in UTF-8.
inline std::string beside_me(const char *name) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    dir.resize(dir.find_last_of(L"\\/") + 1);
    const std::wstring full = dir + std::wstring(name, name + std::strlen(name));
    const int len = WideCharToMultiByte(CP_UTF8, 0, full.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(len - 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, full.c_str(), -1, out.data(), len, nullptr, nullptr);
    return out;
}

inline std::string child_exe() {
    return beside_me("proc_child.exe");
}

// Everything the pipe end gives until its end.
inline std::string read_all(kiv_file_t *f) {
    std::string out;
    char buf[65536];
    for (;;) {
        kiv_size_t n = sizeof(buf);
        const kiv_status_t rv = kiv_file_read(f, buf, &n);
        out.append(buf, n);
        if (rv != KIV_SUCCESS) {
            break;
        }
    }
    return out;
}

inline std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

// The report of the child's argv mode for the given arguments.
inline std::string argv_report(const std::vector<std::string> &args) {
    std::string out;
    for (const std::string &a : args) {
        out += "arg " + hex(a) + "\n";
    }
    return out + "end\n";
}

// Starts the child with arguments (mode first) and the stream modes; the
// attribute record is left in *attr_out when asked for.
inline kiv_status_t start_child(kiv_proc_t *proc, const std::vector<std::string> &args, kiv_int32_t in,
                                kiv_int32_t out, kiv_int32_t err, kiv_pool_t *pool,
                                const char *const *env = nullptr, kiv_procattr_t **attr_out = nullptr) {
    kiv_procattr_t *attr = nullptr;
    kiv_status_t rv = kiv_procattr_create(&attr, pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    rv = kiv_procattr_io_set(attr, in, out, err);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    const std::string exe = child_exe();
    std::vector<const char *> argv{exe.c_str()};
    for (const std::string &a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    if (attr_out != nullptr) {
        *attr_out = attr;
    }
    return kiv_proc_create(proc, exe.c_str(), argv.data(), env, attr, pool);
}

}  // namespace proc_test
