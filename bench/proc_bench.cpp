// Child processes: starting and reaping a trivial child with its three
// standard streams on pipes, against the raw CreatePipe/CreateProcessW
// sequence; and building command lines (UTF-8 arguments to the wide line
// CreateProcessW takes) against a careful user's std::string builder that
// widens the finished line once.
// The trivial child is this program itself, started with --child.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "kiv.h"
#include "processes/cmdline.h"

namespace {

std::string self_path() {
    wchar_t w[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, w, MAX_PATH);
    // The first call only measures, the second fills. The length is given explicitly and n leaves
    // out the terminator, so none is counted in len.
    const int len = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string s(len, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), len, nullptr, nullptr);
    return s;
}

// Measures, then converts. An empty string makes both calls return 0 without writing, which leaves
// the empty wide string that is wanted.
std::wstring widen(const std::string &s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// The peer: the run-time's quoting rules, as a careful user writes them.
// The quoting looks only at ASCII bytes, so it runs on the UTF-8 text, with
// the line reserved at the most it can take, and the whole line is widened
// once at the end (widening argument by argument would pay two conversion
// calls and a string for each).
void append_quoted(std::string &line, const std::string &arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\f\r\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        line += c;
        backslashes = 0;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

std::wstring peer_command_line(const std::string &prog, const std::vector<std::string> &args) {
    std::size_t need = prog.size() + 3;
    for (const std::string &a : args) {
        need += a.size() * 2 + 3;
    }
    std::string line;
    line.reserve(need);
    const bool q = prog.find_first_of(" \t") != std::string::npos;
    if (q) {
        line += '"';
    }
    line += prog;
    if (q) {
        line += '"';
    }
    for (const std::string &a : args) {
        line += ' ';
        append_quoted(line, a);
    }
    // A UTF-8 text never needs more UTF-16 units than it has bytes.
    std::wstring wide(line.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(),
                                      static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(n));
    return wide;
}

// kiv's side of the same work: the UTF-8 line (which the process record
// keeps) and its wide form in the pool.
const kiv_uint16_t *kiv_command_line(const char *prog, const char *const *argv, kiv_pool_t *pool) {
    kiv::CommandLine cmd;
    kiv::build_command_line(&cmd, prog, argv, KIV_PROGRAM, nullptr, pool);
    // The extra one takes the terminator through the conversion, so the wide line ends in zero as
    // well.
    kiv_size_t in = static_cast<kiv_size_t>(std::strlen(cmd.line) + 1);
    kiv_size_t left = in;
    // Two bytes of room for each UTF-8 byte are enough: one to three bytes become one 16-bit unit,
    // and four bytes become two.
    auto *wide = static_cast<kiv_uint16_t *>(kiv_palloc(pool, in * 2));
    kiv_conv_utf8_to_ucs2(cmd.line, &in, wide, &left);
    return wide;
}

// The raw sequence: three inheritable anonymous pipes, the child with its
// ends, the parent's ends read to the end and closed, the child reaped.
void raw_start_and_wait(const std::wstring &line_text) {
    // TRUE makes all six pipe handles inheritable, and the parent's three are taken back out
    // below. If the child inherited in_w, it would hold its own standard input open and never see
    // its end.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    CreatePipe(&in_r, &in_w, &sa, 65536);
    CreatePipe(&out_r, &out_w, &sa, 65536);
    CreatePipe(&err_r, &err_w, &sa, 65536);
    SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    // CreateProcessW may write into the command line, so it gets a copy of its own.
    std::wstring line = line_text;
    PROCESS_INFORMATION pi;
    // Handle inheritance has to be on for the standard handles in si to reach the child.
    CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // The parent's copies of the child's ends must go. While out_w is open here, the read loop
    // below would not end after the child exits.
    CloseHandle(in_r);
    CloseHandle(out_w);
    CloseHandle(err_w);
    CloseHandle(in_w);
    char buf[256];
    DWORD n;
    // Ends when ReadFile fails, which it does once the last write end is closed.
    while (ReadFile(out_r, buf, sizeof(buf), &n, nullptr) && n > 0) {
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(out_r);
    CloseHandle(err_r);
}

// Everything made for one child lives in a pool of its own, so the loop in main does not pile up
// memory in parent.
void kiv_start_and_wait(const std::string &exe, kiv_pool_t *parent) {
    kiv_pool_t *pool;
    kiv_pool_create(&pool, parent);
    kiv_procattr_t *attr;
    kiv_procattr_create(&attr, pool);
    kiv_procattr_io_set(attr, KIV_FULL_BLOCK, KIV_FULL_BLOCK, KIV_FULL_BLOCK);
    const char *args[] = {exe.c_str(), "--child", nullptr};
    kiv_proc_t proc;
    kiv_proc_create(&proc, exe.c_str(), args, nullptr, attr, pool);
    // Gives the child the end of its input, as closing in_w does in the raw sequence.
    kiv_file_close(proc.in);
    char buf[256];
    for (;;) {
        // Set again for each read because the call replaces it with the number of bytes read. Any
        // status other than success, end of file included, ends the loop.
        kiv_size_t n = sizeof(buf);
        if (kiv_file_read(proc.out, buf, &n) != KIV_SUCCESS) {
            break;
        }
    }
    int code;
    kiv_proc_wait(&proc, &code, nullptr, KIV_WAIT);
    kiv_pool_destroy(pool);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        return 0;
    }
    bench::parse_args(argc, argv);
    kiv_initialize();
    kiv_pool_t *pool;
    kiv_pool_create(&pool, nullptr);
    std::vector<bench::Row> rows;

    const std::string exe = self_path();
    const long children = bench::tiny ? 1 : 10;
    const std::wstring raw_line = L"\"" + widen(exe) + L"\" --child";
    rows.push_back(bench::compare(
        "processes", "start and wait for a trivial child, 3 redirected pipes",
        "raw CreatePipe + CreateProcessW", "<= 1.05", children,
        [&] {
            for (long i = 0; i < children; ++i) {
                kiv_start_and_wait(exe, pool);
            }
        },
        [&] {
            for (long i = 0; i < children; ++i) {
                raw_start_and_wait(raw_line);
            }
        },
        bench::tiny ? 1 : 7));

    // Varied arguments: plain words, paths, text with spaces, quotes and
    // trailing backslashes, non-ASCII.
    std::mt19937 rng(16);
    const char *const words[] = {"--verbose", "C:\\data\\input file.txt",
                                 "plain",     "say \"hi\"",
                                 "C:\\dir\\", "caf\xC3\xA9",
                                 "x=1",       "",
                                 "a\\\\\"b",  "--level=3"};
    const int lines = bench::tiny ? 10 : 20000;
    std::vector<std::vector<std::string>> vectors(64);
    for (auto &v : vectors) {
        const int n = std::uniform_int_distribution<int>(2, 12)(rng);
        for (int i = 0; i < n; ++i) {
            v.push_back(words[std::uniform_int_distribution<int>(0, 9)(rng)]);
        }
    }
    std::vector<std::vector<const char *>> argvs;
    const char *prog = "C:\\Program Files\\app\\app.exe";
    for (const auto &v : vectors) {
        std::vector<const char *> a{prog};
        for (const std::string &s : v) {
            a.push_back(s.c_str());
        }
        a.push_back(nullptr);
        argvs.push_back(a);
    }
    kiv_pool_t *scratch;
    kiv_pool_create(&scratch, pool);
    // Both sides must build the same lines, or the row times different work.
    int differ = 0;
    for (size_t i = 0; i < vectors.size(); ++i) {
        const std::wstring peer = peer_command_line(prog, vectors[i]);
        const kiv_uint16_t *mine = kiv_command_line(prog, argvs[i].data(), scratch);
        differ += std::wstring(reinterpret_cast<const wchar_t *>(mine)) != peer;
    }
    kiv_pool_clear(scratch);
    if (differ != 0) {
        std::fprintf(stderr, "command lines: %d of %zu differ between kiv and the peer\n", differ,
                     vectors.size());
    }
    rows.push_back(bench::compare(
        "processes", "command line from 2-12 varied UTF-8 arguments to UTF-16",
        "std::string builder, widened once", "<= 1.0", lines,
        [&] {
            for (int i = 0; i < lines; ++i) {
                bench::keep(kiv_command_line(prog, argvs[i & 63].data(), scratch));
                if ((i & 63) == 63) {
                    kiv_pool_clear(scratch);
                }
            }
            kiv_pool_clear(scratch);
        },
        [&] {
            for (int i = 0; i < lines; ++i) {
                bench::keep(peer_command_line(prog, vectors[i & 63]));
            }
        }));

    bench::print(rows);
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
