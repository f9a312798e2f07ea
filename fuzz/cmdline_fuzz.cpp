// Fuzzes the command-line and batch-line builder. The first byte picks the
// route (program, batch file through cmd.exe), the rest is an argument
// vector split at NUL bytes. Checked:
// - program lines split back by the C run-time's rules (the rules of
//   CommandLineToArgvW, reimplemented here) into exactly the vector;
// - batch lines are refused exactly when an argument holds CR or LF, and
//   otherwise, read the way the interpreter reads them (percent expansion,
//   then carets, outside of quotes), give back the quoted arguments with
//   every special byte inert and the same number of batch parameters;
// - shell commands (the second bit of the first byte, without the first)
//   are the interpreter, /C and the quoted text of the name and the
//   arguments joined with single spaces exactly as they are.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kiv_proc.h"
#include "processes/cmdline.h"

namespace {

using fuzz::check;

kiv_pool_t *fuzz_pool() {
    static kiv_pool_t *pool = [] {
        fuzz::start_pools();
        kiv_pool_t *p = nullptr;
        kiv_pool_create(&p, nullptr);
        return p;
    }();
    return pool;
}

// CommandLineToArgvW's reading of the arguments after the program name.
std::vector<std::string> split_args(const std::string &line, std::size_t pos) {
    std::vector<std::string> out;
    const std::size_t n = line.size();
    while (true) {
        while (pos < n && (line[pos] == ' ' || line[pos] == '\t')) {
            ++pos;
        }
        if (pos >= n) {
            return out;
        }
        std::string arg;
        bool quoted = false;
        while (pos < n && (quoted || (line[pos] != ' ' && line[pos] != '\t'))) {
            std::size_t bs = 0;
            while (pos < n && line[pos] == '\\') {
                ++bs;
                ++pos;
            }
            if (pos < n && line[pos] == '"') {
                arg.append(bs / 2, '\\');
                if (bs % 2 == 1) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
                ++pos;
            } else {
                arg.append(bs, '\\');
                if (pos < n && (quoted || (line[pos] != ' ' && line[pos] != '\t'))) {
                    arg += line[pos++];
                }
            }
        }
        out.push_back(arg);
    }
}

bool is_special(unsigned char c) {
    return c == '!' || (kiv_c_is_fnchar[c] & 2) != 0;
}

// The interpreter's reading of the escaped arguments: "%%cd:~,%" is one
// literal '%', a caret makes the next byte literal, and no other '%' or
// special byte may appear unescaped. Returns false on a live special.
bool unescape_batch(const std::string &s, std::string *out) {
    static const std::string percent = "%%cd:~,%";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            if (s.compare(i, percent.size(), percent) != 0) {
                return false;
            }
            *out += '%';
            i += percent.size();
        } else if (c == '^') {
            if (i + 1 >= s.size() || !is_special(static_cast<unsigned char>(s[i + 1]))) {
                return false;
            }
            *out += s[i + 1];
            i += 2;
        } else if (is_special(c)) {
            return false;
        } else {
            *out += s[i++];
        }
    }
    return true;
}

// Batch parameters: runs of separators split them outside of quotes.
std::size_t count_batch_params(const std::string &s) {
    std::size_t count = 0;
    bool in_param = false;
    bool quoted = false;
    for (char c : s) {
        const bool sep = c == ' ' || c == '\t' || c == ',' || c == ';' || c == '=' || c == '\v' || c == '\f';
        if (!quoted && sep) {
            in_param = false;
            continue;
        }
        if (!in_param) {
            ++count;
            in_param = true;
        }
        if (c == '"') {
            quoted = !quoted;
        }
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    const bool batch = (data[0] & 1) != 0;
    const bool shell = !batch && (data[0] & 2) != 0;
    std::vector<std::string> args;
    std::string cur;
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    args.push_back(cur);

    const char *progname = batch ? "C:\\dir\\run.bat" : "C:\\dir\\prog.exe";
    std::vector<const char *> argv{progname};
    for (const std::string &a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);

    kiv_pool_t *pool = fuzz_pool();
    kiv::CommandLine cmd;
    if (shell) {
        // The first piece is the command (any text, white space and quotes
        // included), the rest its arguments.
        const char *command = args[0].c_str();
        std::vector<const char *> shell_argv{command};
        std::string expected = "C:\\Windows\\system32\\cmd.exe /C \"" + args[0];
        for (std::size_t i = 1; i < args.size(); ++i) {
            shell_argv.push_back(args[i].c_str());
            expected += " " + args[i];
        }
        shell_argv.push_back(nullptr);
        check(kiv::build_command_line(&cmd, command, shell_argv.data(), KIV_SHELLCMD,
                                      "C:\\Windows\\system32\\cmd.exe", pool) == KIV_SUCCESS);
        check(std::string(cmd.line) == expected + "\"");
        check(kiv::is_command_text(command, KIV_SHELLCMD) ==
              (args[0].find_first_of(" \t\n\v\f\r") != std::string::npos));
        kiv_pool_clear(pool);
        return 0;
    }
    const kiv_status_t rv = kiv::build_command_line(&cmd, progname, argv.data(), KIV_PROGRAM,
                                                    "C:\\Windows\\system32\\cmd.exe", pool);

    if (!batch) {
        check(rv == KIV_SUCCESS);
        const std::string line = cmd.line;
        check(line.compare(0, std::strlen(progname), progname) == 0);
        check(split_args(line, std::strlen(progname)) == args);
    } else {
        bool line_break = false;
        for (const std::string &a : args) {
            line_break = line_break || a.find_first_of("\r\n") != std::string::npos;
        }
        if (line_break) {
            check(rv == KIV_EINVAL && cmd.error != nullptr);
        } else {
            check(rv == KIV_SUCCESS);
            const std::string line = cmd.line;
            const std::string head = "C:\\Windows\\system32\\cmd.exe /C \"\"C:\\dir\\run.bat\"";
            check(line.compare(0, head.size(), head) == 0 && line.back() == '"');
            const std::string escaped = line.substr(head.size(), line.size() - head.size() - 1);
            std::string plain;
            check(unescape_batch(escaped, &plain));
            std::string expected;
            for (const std::string &a : args) {
                std::string q(kiv::quoted_length(a.c_str(), true), '\0');
                kiv::write_quoted(q.data(), a.c_str(), true);
                expected += " " + q;
            }
            check(plain == expected);
            check(count_batch_params(plain) == args.size());
        }
    }
    kiv_pool_clear(pool);
    return 0;
}
