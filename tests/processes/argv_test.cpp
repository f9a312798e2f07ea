// Argument vectors survive the command line: the system's own splitter
// (CommandLineToArgvW) and a real child's C run-time give back exactly
// the vector that was quoted, for random vectors full of white space,
// quotes, runs of backslashes, empty strings and non-ASCII text.
#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kiv_test.h"
#include "proc_support.h"
#include "processes/cmdline.h"

namespace {

using kiv_test::PoolTest;
using kiv_test::printable;

// Converts UTF-8 to UTF-16 for comparison with the system's results. Invalid input and the empty
// string both give an empty result.
std::wstring wide(const std::string &s) {
    // With a length of -1 the count includes the terminating null. The five bytes of "café" give n
    // = 5, and so a string of 4 units.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) {
        // Writes n units, one more than the string's size; the last is the null, which lands on
        // the string's own terminator.
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.c_str(), -1, w.data(), n);
    }
    return w;
}

// Pieces that arguments are made of: the bytes that matter to the quoting
// rules come often, and runs of backslashes come as runs.
std::vector<std::string> random_vector(std::mt19937 &rng) {
    // Each piece is complete UTF-8, so any sequence of them stays valid. Pieces also join up: a
    // backslash piece followed by the quote piece gives the case in which backslashes must be
    // doubled.
    static const char *const pieces[] = {
        " ",
        "\t",
        "\"",
        "\\",
        "\\\\",
        "\\\\\\",
        "a",
        "b",
        "x y",
        "\n",
        "\v",
        "caf\xC3\xA9",
        "\xE6\x97\xA5\xE6\x9C\xAC",
        "\xF0\x9F\x98\x80",
        "&",
        "%",
        "^",
        "'",
        "=",
        ",",
    };
    // Zero arguments, and below zero pieces, are both possible, so empty vectors and empty
    // arguments get tested too.
    const int count = std::uniform_int_distribution<int>(0, 6)(rng);
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) {
        std::string arg;
        const int len = std::uniform_int_distribution<int>(0, 7)(rng);
        for (int j = 0; j < len; ++j) {
            arg +=
                pieces[std::uniform_int_distribution<int>(0, static_cast<int>(std::size(pieces)) - 1)(rng)];
        }
        v.push_back(arg);
    }
    return v;
}

class ArgvTest : public PoolTest {
protected:
    // Builds the line for a plain program. The interpreter is passed as null because only batch
    // files and shell commands need one. The result is copied into a std::string and so outlives a
    // clearing of the pool.
    std::string line_for(const char *prog, const std::vector<std::string> &args) {
        std::vector<const char *> argv{prog};
        for (const std::string &a : args) {
            argv.push_back(a.c_str());
        }
        argv.push_back(nullptr);
        kiv::CommandLine cmd;
        EXPECT_KIV_OK(kiv::build_command_line(&cmd, prog, argv.data(), KIV_PROGRAM, nullptr, pool));
        return cmd.line != nullptr ? cmd.line : "";
    }
};

TEST_F(ArgvTest, CommandLineToArgvWGivesBackEveryRandomVector) {
    // A fixed seed gives the same vectors in every run, so a failure can be repeated.
    std::mt19937 rng(20261224);
    // The space in the path forces quotes around the program name as well, which the splitter must
    // take off again.
    const char *prog = "C:\\Program Files\\app\\prog.exe";
    for (int round = 0; round < 5000; ++round) {
        const std::vector<std::string> args = random_vector(rng);
        const std::string line = line_for(prog, args);
        int argc = 0;
        wchar_t **argv = CommandLineToArgvW(wide(line).c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        // The strings live in the one block that LocalFree releases, so they are copied first.
        std::vector<std::wstring> got(argv, argv + argc);
        LocalFree(argv);
        // Fatal, because the loop below indexes got by the number of arguments; the extra element
        // is the program name.
        ASSERT_EQ(got.size(), args.size() + 1) << printable(line);
        EXPECT_EQ(got[0], wide(prog));
        for (std::size_t i = 0; i < args.size(); ++i) {
            ASSERT_EQ(got[i + 1], wide(args[i])) << "argument " << i << " of " << printable(line);
        }
        // Each round builds a new line in the pool, and clearing it keeps 5000 rounds from piling
        // up.
        kiv_pool_clear(pool);
    }
}

TEST_F(ArgvTest, RealChildrenPrintBackTheVector) {
    std::mt19937 rng(1224);
    // The fixed vectors cover a quote inside an argument, a backslash before a closing quote,
    // empty arguments, and quotes mixed with backslashes, whatever the random ones happen to
    // contain.
    std::vector<std::vector<std::string>> vectors = {
        {"a\"b", "c d"},
        {"C:\\a b\\", "next"},
        {"", "", "x"},
        {"\\\\\"", "\\", "\"\\\"\\"},
    };
    for (int i = 0; i < 24; ++i) {
        vectors.push_back(random_vector(rng));
    }
    for (const auto &args : vectors) {
        // The first argument tells the child what to do. The expected report is built from args
        // alone, without it.
        std::vector<std::string> with_mode{"argv"};
        with_mode.insert(with_mode.end(), args.begin(), args.end());
        kiv_proc_t proc;
        ASSERT_KIV_OK(
            proc_test::start_child(&proc, with_mode, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE, pool));
        // Reads to the end before waiting: a child blocked on a full pipe would never exit, and
        // the wait would hang.
        const std::string report = proc_test::read_all(proc.out);
        int code = -1;
        EXPECT_KIV_STATUS(KIV_CHILD_DONE, kiv_proc_wait(&proc, &code, nullptr, KIV_WAIT));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(report, proc_test::argv_report(args)) << printable(proc.command_line);
        // Comes after the checks, because the failure message still reads proc.command_line.
        kiv_pool_clear(pool);
    }
}

}  // namespace
