// Batch-file arguments through the real command interpreter: each argument
// must reach the batch file as exactly one parameter holding exactly its
// text, and nothing in it may run as a command. The batch file stores
// each parameter with `set "kivargN=.%~N"` (inside quotes no special byte
// acts, and the dot keeps an empty parameter a defined variable) and
// prints them with `set kivarg`, which writes values as they are.
//
// Run here: every ASCII argument without '"' or '%'. For those, Windows'
// cmd.exe and Wine's give the batch file the same parameters (the caret
// escapes, the quoting for white space and for ',', ';' and '=', the '!'
// with delayed expansion off). Left to the exact-string tables of
// cmdline_test.cpp: a '"' (Windows hands a doubled quote to the batch file
// as two, Wine's cmd.exe as none), a '%' (Wine's cmd.exe expands a
// substituted parameter again, and can spin for ever on one), and
// non-ASCII text (written back in the interpreter's code page). Every run
// is bounded in time: a run that does not end is killed and fails.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kiv_test.h"

namespace {

using kiv_test::printable;

// Up to four parameters, each printed after a dot.
const char kBody[] =
    "@echo off\r\n"
    "setlocal DisableDelayedExpansion\r\n"
    "set \"kivarg1=.%~1\"\r\n"
    "set \"kivarg2=.%~2\"\r\n"
    "set \"kivarg3=.%~3\"\r\n"
    "set \"kivarg4=.%~4\"\r\n"
    "set kivarg\r\n";

class BatchThroughTheInterpreter : public kiv_test::PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        if (std::getenv("COMSPEC") == nullptr) {
            GTEST_SKIP() << "COMSPEC is not set in this environment";
        }
        char dir[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
        // A directory whose name needs quoting and holds a special byte.
        dir_ = std::string(dir) + "kiv batch&" + std::to_string(GetCurrentProcessId());
        ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr));
        FILE *f = std::fopen((dir_ + "\\args.bat").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(kBody, f);
        std::fclose(f);
    }
    void TearDown() override {
        if (!dir_.empty()) {
            DeleteFileA((dir_ + "\\args.bat").c_str());
            RemoveDirectoryA(dir_.c_str());
        }
        PoolTest::TearDown();
    }

    // Runs the batch file with the arguments and returns what it printed;
    // gives up after about ten seconds.
    std::string run(const std::string &bat, const std::vector<std::string> &args) {
        kiv_procattr_t *attr = nullptr;
        EXPECT_KIV_OK(kiv_procattr_create(&attr, pool));
        // The parent's end does not wait, so that its reads can be bounded.
        EXPECT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_CHILD_BLOCK, KIV_NO_PIPE));
        std::vector<const char *> argv = {bat.c_str()};
        for (const std::string &a : args) {
            argv.push_back(a.c_str());
        }
        argv.push_back(nullptr);
        kiv_proc_t proc;
        const kiv_status_t rv = kiv_proc_create(&proc, bat.c_str(), argv.data(), nullptr, attr, pool);
        EXPECT_KIV_OK(rv);
        if (rv != KIV_SUCCESS) {
            return "<not started>";
        }
        EXPECT_KIV_OK(kiv_file_pipe_timeout_set(proc.out, 5000000));
        std::string out;
        const DWORD start = GetTickCount();
        for (;;) {
            char buf[4096];
            kiv_size_t n = sizeof buf;
            const kiv_status_t read = kiv_file_read(proc.out, buf, &n);
            out.append(buf, n);
            if (read != KIV_SUCCESS || GetTickCount() - start > 10000) {
                break;
            }
        }
        const bool ended = WaitForSingleObject(proc.handle, 5000) == WAIT_OBJECT_0;
        if (!ended) {
            kiv_proc_kill(&proc, 9);
        }
        int code = 0;
        kiv_proc_wait(&proc, &code, nullptr, KIV_WAIT);
        EXPECT_TRUE(ended) << "the interpreter did not end; killed";
        return out;
    }

    static std::string expected(const std::vector<std::string> &args) {
        std::string out;
        for (std::size_t i = 0; i < 4; ++i) {
            out += "kivarg" + std::to_string(i + 1) + "=." + (i < args.size() ? args[i] : "") + "\r\n";
        }
        return out;
    }

    std::string dir_;
};

TEST_F(BatchThroughTheInterpreter, EachArgumentArrivesAsOneParameterAndNothingRuns) {
    const std::string bat = dir_ + "\\args.bat";
    const char *const one[] = {
        "word",
        "a&b",
        "a|b<c>d",
        "(x)^y",
        "a)b",
        "^",
        "&&",
        "a,b",
        "a;b",
        "a=b",
        "=",
        ",",
        ";",
        "!x!",
        "x!y",
        "!",
        "a b",
        "a  b",
        " x ",
        "\t",
        "",
        "C:\\a b\\",
        "C:\\x\\",
        "$'*;?[]`{}~",
        "abc-1.2_x+y@#",
        // What an attacker would try: each must stay text.
        "&echo INJECTED",
        "|echo INJECTED",
        "a&&echo INJECTED",
        ")&echo INJECTED&(",
        "^&echo INJECTED",
        "x>kiv-injected.txt",
        "!COMSPEC!",
    };
    for (const char *arg : one) {
        SCOPED_TRACE(printable(arg));
        EXPECT_EQ(printable(run(bat, {arg})), printable(expected({arg})));
    }
    // Several arguments keep their boundaries.
    const std::vector<std::vector<std::string>> several = {
        {"a b", "c,d", "e&f"},
        {"", "x", ""},
        {"1", "2", "3", "4"},
        {"a=b", "c;d", "e f g", "h"},
    };
    for (const auto &args : several) {
        SCOPED_TRACE(printable(args[0]) + "...");
        EXPECT_EQ(printable(run(bat, args)), printable(expected(args)));
    }
    // A file that redirection would have made is not there.
    EXPECT_EQ(GetFileAttributesA("kiv-injected.txt"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
