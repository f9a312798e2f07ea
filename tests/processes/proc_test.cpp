// Real children over pipes: standard streams, exit codes and how children
// ended, kill, the environment block, the working directory, streams the
// child does not get, handles it must not inherit, batch files and shell
// commands, other users, and the failures reported to the error callback.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv_test.h"
#include "proc_support.h"

namespace {

using kiv_test::PoolTest;
using proc_test::child_exe;
using proc_test::read_all;
using proc_test::start_child;

// What the error callback was told, for the test that runs now.
struct Reported {
    int calls = 0;
    kiv_status_t status = 0;
    std::string text;
};
Reported reported;

void record_error(kiv_pool_t *, kiv_status_t status, const char *description) {
    ++reported.calls;
    reported.status = status;
    reported.text = description;
}

class ProcTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        reported = Reported{};
    }

    // Waits for the child and returns its exit code.
    int finish(kiv_proc_t *proc, kiv_exit_why_e *why = nullptr) {
        int code = -1;
        EXPECT_KIV_STATUS(KIV_CHILD_DONE, kiv_proc_wait(proc, &code, why, KIV_WAIT));
        return code;
    }

    kiv_procattr_t *attr_with_errfn() {
        kiv_procattr_t *attr = nullptr;
        EXPECT_KIV_OK(kiv_procattr_create(&attr, pool));
        kiv_procattr_child_errfn_set(attr, record_error);
        return attr;
    }
};

TEST_F(ProcTest, LargePayloadEchoesThroughStdinAndStdout) {
    kiv_proc_t proc;
    ASSERT_KIV_OK(start_child(&proc, {"echo"}, KIV_FULL_BLOCK, KIV_FULL_BLOCK, KIV_FULL_BLOCK, pool));
    ASSERT_NE(proc.in, nullptr);
    ASSERT_NE(proc.out, nullptr);
    ASSERT_NE(proc.err, nullptr);
    std::string payload(3 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    // The writer runs beside the reader: the child blocks on a full output
    // pipe until it is read.
    std::thread writer([&] {
        kiv_size_t written = 0;
        EXPECT_KIV_OK(kiv_file_write_full(proc.in, payload.data(), payload.size(), &written));
        EXPECT_EQ(written, payload.size());
        EXPECT_KIV_OK(kiv_file_close(proc.in));
    });
    const std::string echoed = read_all(proc.out);
    writer.join();
    EXPECT_EQ(echoed.size(), payload.size());
    EXPECT_TRUE(echoed == payload);
    EXPECT_EQ(read_all(proc.err), "");
    EXPECT_EQ(finish(&proc), 0);
}

TEST_F(ProcTest, StandardErrorComesApart) {
    kiv_proc_t proc;
    ASSERT_KIV_OK(start_child(&proc, {"streams", "to stdout", "to stderr"}, KIV_NO_PIPE, KIV_FULL_BLOCK,
                              KIV_FULL_BLOCK, pool));
    EXPECT_EQ(proc.in, nullptr);
    EXPECT_EQ(read_all(proc.out), "to stdout");
    EXPECT_EQ(read_all(proc.err), "to stderr");
    EXPECT_EQ(finish(&proc), 0);
}

TEST_F(ProcTest, ExitCodesAndHowChildrenEnded) {
    const struct {
        const char *code;
        unsigned long expected;
        kiv_exit_why_e why;
    } cases[] = {
        {"3", 3, KIV_PROC_EXIT},
        {"0xC0000005", 0xC0000005ul, KIV_PROC_SIGNAL},
        {"0xC0010000", 0xC0010000ul, KIV_PROC_EXIT},
        {"0xBFFFFFFF", 0xBFFFFFFFul, KIV_PROC_EXIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        kiv_proc_t proc;
        ASSERT_KIV_OK(start_child(&proc, {"exit", c.code}, KIV_NO_PIPE, KIV_NO_PIPE, KIV_NO_PIPE, pool));
        EXPECT_GT(proc.pid, 0);
        kiv_exit_why_e why = static_cast<kiv_exit_why_e>(0);
        EXPECT_EQ(static_cast<unsigned long>(finish(&proc, &why)), c.expected);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(proc.handle, nullptr);
        // A reaped child can be waited for no more.
        const kiv_status_t again = kiv_proc_wait(&proc, nullptr, nullptr, KIV_WAIT);
        EXPECT_NE(again, KIV_CHILD_DONE);
        EXPECT_NE(again, KIV_SUCCESS);
    }
}

TEST_F(ProcTest, KillOfAHangingChild) {
    kiv_proc_t proc;
    ASSERT_KIV_OK(start_child(&proc, {"hang"}, KIV_NO_PIPE, KIV_NO_PIPE, KIV_NO_PIPE, pool));
    const DWORD t0 = GetTickCount();
    EXPECT_KIV_STATUS(KIV_CHILD_NOTDONE, kiv_proc_wait(&proc, nullptr, nullptr, KIV_NOWAIT));
    EXPECT_LT(GetTickCount() - t0, 5000u);
    EXPECT_NE(proc.handle, nullptr);
    ASSERT_KIV_OK(kiv_proc_kill(&proc, 9));
    kiv_exit_why_e why;
    EXPECT_EQ(finish(&proc, &why), 9);
    EXPECT_EQ(why, KIV_PROC_EXIT);
    EXPECT_KIV_STATUS(KIV_EPROC_UNKNOWN, kiv_proc_kill(&proc, 9));
}

// The parent's variables are absent from an explicit block (Wine adds a
// few of its own to every block, so the test looks for absence, not for
// emptiness); the *_ENV types ignore the list.
TEST_F(ProcTest, EnvironmentBlock) {
    SetEnvironmentVariableW(L"KIV_PARENT_ONLY", L"parent");
    _putenv("KIV_PARENT_ONLY=parent");
    const char *env[] = {"KIV_CHILD_VAR=caf\xC3\xA9 x", "KIV_SECOND=2", nullptr};
    kiv_proc_t proc;
    ASSERT_KIV_OK(start_child(&proc, {"env"}, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE, pool, env));
    std::string out = read_all(proc.out);
    EXPECT_EQ(finish(&proc), 0);
    EXPECT_NE(out.find("KIV_CHILD_VAR=caf\xC3\xA9 x\n"), std::string::npos) << out;
    EXPECT_NE(out.find("KIV_SECOND=2\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("KIV_PARENT_ONLY"), std::string::npos) << out;

    const char *none[] = {nullptr};
    ASSERT_KIV_OK(start_child(&proc, {"env"}, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE, pool, none));
    out = read_all(proc.out);
    EXPECT_EQ(finish(&proc), 0);
    EXPECT_EQ(out.find("KIV_PARENT_ONLY"), std::string::npos) << out;

    kiv_procattr_t *attr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE));
    ASSERT_KIV_OK(kiv_procattr_cmdtype_set(attr, KIV_PROGRAM_ENV));
    const std::string exe = child_exe();
    const char *args[] = {exe.c_str(), "env", nullptr};
    ASSERT_KIV_OK(kiv_proc_create(&proc, exe.c_str(), args, env, attr, pool));
    out = read_all(proc.out);
    EXPECT_EQ(finish(&proc), 0);
    EXPECT_NE(out.find("KIV_PARENT_ONLY=parent\n"), std::string::npos);
    EXPECT_EQ(out.find("KIV_CHILD_VAR"), std::string::npos);
    SetEnvironmentVariableW(L"KIV_PARENT_ONLY", nullptr);
    _putenv("KIV_PARENT_ONLY=");
}

TEST_F(ProcTest, BadEnvironmentStringsAreReported) {
    kiv_procattr_t *attr = attr_with_errfn();
    const std::string exe = child_exe();
    const char *args[] = {exe.c_str(), "env", nullptr};
    kiv_proc_t proc;
    const char *invalid[] = {"A=1", "B=\xC3(", nullptr};
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_proc_create(&proc, exe.c_str(), args, invalid, attr, pool));
    EXPECT_EQ(reported.calls, 1);
    EXPECT_EQ(reported.text, "utf8 to ucs2 conversion failed on this string: B=\xC3(");
    const char *empty[] = {"A=1", "", "B=2", nullptr};
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_proc_create(&proc, exe.c_str(), args, empty, attr, pool));
    EXPECT_EQ(reported.calls, 2);
    EXPECT_EQ(reported.status, KIV_EINVAL);
}

TEST_F(ProcTest, WorkingDirectoryAndProgramsRelativeToIt) {
    const std::string exe = child_exe();
    const std::string dir = exe.substr(0, exe.find_last_of("\\/"));
    kiv_procattr_t *attr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE));
    ASSERT_KIV_OK(kiv_procattr_dir_set(attr, dir.c_str()));
    // A relative program name is found in the working directory given.
    const char *args[] = {"proc_child.exe", "cwd", nullptr};
    kiv_proc_t proc;
    ASSERT_KIV_OK(kiv_proc_create(&proc, "proc_child.exe", args, nullptr, attr, pool));
    const std::string out = read_all(proc.out);
    EXPECT_EQ(finish(&proc), 0);
    EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, out.c_str(), -1, (dir + "\n").c_str(), -1),
              CSTR_EQUAL)
        << out << " vs " << dir;
    // The merged path: the directory, a backslash, the name.
    EXPECT_EQ(std::string(proc.command_line).substr(dir.size()), "\\proc_child.exe cwd");
}

TEST_F(ProcTest, SearchPathFindsTheProgramBesideTheParent) {
    kiv_procattr_t *attr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE));
    ASSERT_KIV_OK(kiv_procattr_cmdtype_set(attr, KIV_PROGRAM_PATH));
    const char *args[] = {"proc_child", "argv", "x y", nullptr};
    kiv_proc_t proc;
    ASSERT_KIV_OK(kiv_proc_create(&proc, "proc_child", args, nullptr, attr, pool));
    EXPECT_STREQ(proc.command_line, "proc_child argv \"x y\"");
    EXPECT_EQ(read_all(proc.out), proc_test::argv_report({"x y"}));
    EXPECT_EQ(finish(&proc), 0);
}

TEST_F(ProcTest, StreamTheChildDoesNotGet) {
    kiv_proc_t proc;
    ASSERT_KIV_OK(start_child(&proc, {"stdin"}, KIV_NO_FILE, KIV_FULL_BLOCK, KIV_NO_PIPE, pool));
    EXPECT_EQ(proc.in, nullptr);
    const std::string out = read_all(proc.out);
    EXPECT_EQ(finish(&proc), 0);
    // Windows hands INVALID_HANDLE_VALUE through as it is; Wine gives the
    // child a null handle instead. Either way there is no stream.
    EXPECT_TRUE(out == "stdin invalid\n" || out == "stdin null\n") << out;
}

TEST_F(ProcTest, StreamsGivenByTheCaller) {
    kiv_file_t *rd = nullptr, *wr = nullptr;
    ASSERT_KIV_OK(kiv_file_pipe_create(&rd, &wr, pool));
    kiv_procattr_t *attr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_child_out_set(attr, wr, nullptr));
    ASSERT_KIV_OK(kiv_procattr_child_err_set(attr, wr, nullptr));
    // The attribute holds duplicates: the caller's end can go at once.
    ASSERT_KIV_OK(kiv_file_close(wr));
    const std::string exe = child_exe();
    const char *args[] = {exe.c_str(), "streams", "out+", "err", nullptr};
    kiv_proc_t proc;
    ASSERT_KIV_OK(kiv_proc_create(&proc, exe.c_str(), args, nullptr, attr, pool));
    EXPECT_EQ(proc.out, nullptr);
    EXPECT_EQ(read_all(rd), "out+err");
    EXPECT_EQ(finish(&proc), 0);
}

// The caller's own pipe as the child's standard input, with the parent's
// end kept in the attribute; a second call replaces the child's end.
TEST_F(ProcTest, CallerPipesForBothEnds) {
    kiv_file_t *in_rd = nullptr, *in_wr = nullptr, *out_rd = nullptr, *out_wr = nullptr;
    kiv_file_t *spare_rd = nullptr, *spare_wr = nullptr;
    ASSERT_KIV_OK(kiv_file_pipe_create(&in_rd, &in_wr, pool));
    ASSERT_KIV_OK(kiv_file_pipe_create(&out_rd, &out_wr, pool));
    ASSERT_KIV_OK(kiv_file_pipe_create(&spare_rd, &spare_wr, pool));
    kiv_procattr_t *attr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_child_in_set(attr, spare_rd, nullptr));
    ASSERT_KIV_OK(kiv_procattr_child_in_set(attr, in_rd, in_wr));
    ASSERT_KIV_OK(kiv_procattr_child_out_set(attr, out_wr, out_rd));
    for (kiv_file_t *f : {in_rd, in_wr, out_wr, out_rd, spare_rd, spare_wr}) {
        ASSERT_KIV_OK(kiv_file_close(f));
    }
    const std::string exe = child_exe();
    const char *args[] = {exe.c_str(), "echo", nullptr};
    kiv_proc_t proc;
    ASSERT_KIV_OK(kiv_proc_create(&proc, exe.c_str(), args, nullptr, attr, pool));
    ASSERT_NE(proc.in, nullptr);
    ASSERT_NE(proc.out, nullptr);
    kiv_size_t n = 5;
    ASSERT_KIV_OK(kiv_file_write(proc.in, "hello", &n));
    ASSERT_KIV_OK(kiv_file_close(proc.in));
    EXPECT_EQ(read_all(proc.out), "hello");
    EXPECT_EQ(finish(&proc), 0);
}

// An inheritable handle of other work must not reach the child: the child
// sets the event whose handle value it is given, which only works when the
// handle was inherited. The same child started without an inherit list
// shows that the test can see an inherited handle.
TEST_F(ProcTest, OnlyTheStandardHandlesAreInherited) {
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE event = CreateEventW(&sa, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    char value[32];
    std::snprintf(value, sizeof(value), "%lx",
                  static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(event)));

    kiv_proc_t proc;
    ASSERT_KIV_OK(
        start_child(&proc, {"signal", value}, KIV_FULL_BLOCK, KIV_FULL_BLOCK, KIV_FULL_BLOCK, pool));
    kiv_file_close(proc.in);
    const std::string out = read_all(proc.out);
    EXPECT_EQ(finish(&proc), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << out;

    // Without redirection the child gets the parent's standard handles
    // only.
    ASSERT_KIV_OK(start_child(&proc, {"signal", value}, KIV_NO_PIPE, KIV_NO_PIPE, KIV_NO_PIPE, pool));
    EXPECT_EQ(finish(&proc), 0);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    const std::string exe = child_exe();
    std::wstring line = L"\"" + std::wstring(exe.begin(), exe.end()) + L"\" signal ";
    line += std::wstring(value, value + std::strlen(value));
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "control: a plain inheriting child sets it";
    CloseHandle(event);
}

TEST_F(ProcTest, DetachedChildStillTalksOverItsPipes) {
    kiv_procattr_t *attr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE));
    ASSERT_KIV_OK(kiv_procattr_detach_set(attr, 1));
    const std::string exe = child_exe();
    const char *args[] = {exe.c_str(), "streams", "detached", "", nullptr};
    kiv_proc_t proc;
    ASSERT_KIV_OK(kiv_proc_create(&proc, exe.c_str(), args, nullptr, attr, pool));
    EXPECT_EQ(read_all(proc.out), "detached");
    EXPECT_EQ(finish(&proc), 0);
}

// Wine's cmd.exe parses differently from Windows': the exact lines are the
// pure tests' business; here a batch file and a shell command only have to
// run and report.
TEST_F(ProcTest, BatchFileAndShellCommandRunThroughTheInterpreter) {
    if (std::getenv("COMSPEC") == nullptr) {
        GTEST_SKIP() << "COMSPEC is not set in this environment";
    }
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    const std::string bat = std::string(dir) + "kiv_proc_" + std::to_string(GetCurrentProcessId()) + ".bat";
    FILE *f = std::fopen(bat.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("@echo batch-ran %~1\r\n@exit /b 4\r\n", f);
    std::fclose(f);

    kiv_procattr_t *attr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE));
    const char *args[] = {bat.c_str(), "word", nullptr};
    kiv_proc_t proc;
    ASSERT_KIV_OK(kiv_proc_create(&proc, bat.c_str(), args, nullptr, attr, pool));
    const std::string expected_line = std::string(std::getenv("COMSPEC")) + " /C \"\"" + bat + "\" word\"";
    EXPECT_EQ(std::string(proc.command_line), expected_line);
    const std::string out = read_all(proc.out);
    const int code = finish(&proc);
    EXPECT_NE(out.find("batch-ran"), std::string::npos) << out;
    EXPECT_EQ(code, 4);
    DeleteFileA(bat.c_str());

    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE));
    ASSERT_KIV_OK(kiv_procattr_cmdtype_set(attr, KIV_SHELLCMD));
    const char *shell_args[] = {"echo", "shell-ran", nullptr};
    ASSERT_KIV_OK(kiv_proc_create(&proc, "echo", shell_args, nullptr, attr, pool));
    EXPECT_NE(read_all(proc.out).find("shell-ran"), std::string::npos);
    EXPECT_EQ(finish(&proc), 0);
}

// A shell command's arguments reach the interpreter in its own quoting,
// and a whole command line given as the name runs as written. Wine's
// interpreter differs from Windows' in corners; these lines are plain
// enough for both, and the exact lines are the pure tests' business.
TEST_F(ProcTest, ShellCommandsAreTheInterpretersOwnText) {
    if (std::getenv("COMSPEC") == nullptr) {
        GTEST_SKIP() << "COMSPEC is not set in this environment";
    }
    const std::string comspec = std::getenv("COMSPEC");
    kiv_procattr_t *attr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE));
    ASSERT_KIV_OK(kiv_procattr_cmdtype_set(attr, KIV_SHELLCMD));
    const char *quoted[] = {"echo", "\"a", "b\"", nullptr};
    kiv_proc_t proc;
    ASSERT_KIV_OK(kiv_proc_create(&proc, "echo", quoted, nullptr, attr, pool));
    EXPECT_EQ(std::string(proc.command_line), comspec + " /C \"echo \"a b\"\"");
    const std::string echoed = read_all(proc.out);
    EXPECT_EQ(finish(&proc), 0);
    EXPECT_NE(echoed.find("\"a b\""), std::string::npos) << echoed;
    EXPECT_EQ(echoed.find('\\'), std::string::npos) << echoed;

    // A folder with one known file, listed by a command line given whole.
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    const std::string dir = std::string(tmp) + "kiv_shell_" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    const std::string marker = dir + "\\kiv-marker.txt";
    FILE *f = std::fopen(marker.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string text = "dir /b \"" + dir + "\"";
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    ASSERT_KIV_OK(kiv_procattr_io_set(attr, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE));
    ASSERT_KIV_OK(kiv_procattr_cmdtype_set(attr, KIV_SHELLCMD_ENV));
    ASSERT_KIV_OK(kiv_proc_create(&proc, text.c_str(), nullptr, nullptr, attr, pool));
    EXPECT_EQ(std::string(proc.command_line), comspec + " /C \"" + text + "\"");
    const std::string listed = read_all(proc.out);
    EXPECT_EQ(finish(&proc), 0);
    EXPECT_NE(listed.find("kiv-marker.txt"), std::string::npos) << listed;
    DeleteFileA(marker.c_str());
    RemoveDirectoryA(dir.c_str());
}

TEST_F(ProcTest, FailuresAreReportedAndNeverSuccess) {
    kiv_procattr_t *attr = attr_with_errfn();
    kiv_proc_t proc;
    const char *args[] = {"x", nullptr};
    // A program that does not exist: the system's error, never success.
    const kiv_status_t missing =
        kiv_proc_create(&proc, "C:\\no\\such\\program.exe", args, nullptr, attr, pool);
    EXPECT_GE(missing, KIV_OS_START_SYSERR);

    // No program at all.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_proc_create(&proc, nullptr, args, nullptr, attr, pool));
    EXPECT_EQ(reported.status, KIV_EINVAL);
    EXPECT_EQ(reported.text, "no program name");

    // A batch argument with a line break.
    const char *bad_args[] = {"x.bat", "a\r\nb", nullptr};
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_proc_create(&proc, "C:\\x.bat", bad_args, nullptr, attr, pool));
    EXPECT_EQ(reported.status, KIV_EINVAL);
    EXPECT_EQ(reported.text, "line break in batch file argument 1");

    // Without COMSPEC there is no interpreter for a batch file.
    const char *comspec = std::getenv("COMSPEC");
    const std::string saved = comspec != nullptr ? comspec : "";
    _putenv("COMSPEC=");
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_proc_create(&proc, "C:\\x.bat", args, nullptr, attr, pool));
    EXPECT_EQ(reported.text, "COMSPEC envar is not set");
    _putenv(("COMSPEC=" + saved).c_str());

    // Text that is not UTF-8.
    const char *invalid_args[] = {"x", "\xC3(", nullptr};
    const kiv_status_t conv = kiv_proc_create(&proc, child_exe().c_str(), invalid_args, nullptr, attr, pool);
    EXPECT_NE(conv, KIV_SUCCESS);
    EXPECT_EQ(reported.status, conv);
    EXPECT_EQ(reported.text.rfind("utf8 to ucs2 conversion failed on cmdline: ", 0), 0u) << reported.text;

    // A program name that cannot be merged with the working directory.
    ASSERT_KIV_OK(kiv_procattr_dir_set(attr, "C:\\"));
    const std::string long_name(300, 'a');
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, kiv_proc_create(&proc, long_name.c_str(), args, nullptr, attr, pool));
    EXPECT_EQ(reported.text, "filepath_merge failed. currdir: C:\\ progname: " + long_name);
    EXPECT_NE(reported.status, KIV_SUCCESS);
}

TEST_F(ProcTest, AnotherUser) {
    kiv_procattr_t *attr = attr_with_errfn();
    EXPECT_NE(kiv_procattr_user_set(attr, "kiv\xC3(", nullptr), KIV_SUCCESS);
    EXPECT_EQ(reported.text, "utf8 to ucs2 conversion failed on username: kiv\xC3(");
    EXPECT_NE(kiv_procattr_user_set(attr, "kivuser", "secret\xC3("), KIV_SUCCESS);
    // The password never reaches the description.
    EXPECT_EQ(reported.text, "utf8 to ucs2 conversion failed on password: ");
    EXPECT_NE(reported.status, KIV_SUCCESS);

    const kiv_status_t rv = kiv_procattr_user_set(attr, "kiv_no_such_user", "not the password");
    if (rv != KIV_SUCCESS) {
        GTEST_SKIP() << "logon refused with " << kiv_test::describe(rv)
                     << " (under Wine LogonUserW is a stub whose token no call accepts)";
    }
    // A system that accepts the logon: a second user is refused.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_procattr_user_set(attr, "other", nullptr));
    EXPECT_EQ(reported.status, KIV_EINVAL);
    EXPECT_EQ(reported.text, "function called twice on username: other");
}

TEST_F(ProcTest, AttributeCallsWithoutEffectSucceed) {
    kiv_procattr_t *attr;
    ASSERT_KIV_OK(kiv_procattr_create(&attr, pool));
    EXPECT_KIV_OK(kiv_procattr_addrspace_set(attr, 1));
    EXPECT_KIV_OK(kiv_procattr_group_set(attr, "users"));
    EXPECT_KIV_OK(kiv_procattr_error_check_set(attr, 1));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_proc_detach(1));
    EXPECT_STREQ(kiv_signal_description_get(15), "unknown signal (not supported)");
    EXPECT_STREQ(kiv_signal_description_get(-1), "unknown signal (not supported)");
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_signal_block(2));
    EXPECT_KIV_STATUS(KIV_ENOTIMPL, kiv_signal_unblock(2));
}

// Run in a child of its own, so that no child of another test counts.
TEST_F(ProcTest, WaitAllSeesOnlyOwnChildren) {
    kiv_proc_t proc;
    ASSERT_KIV_OK(start_child(&proc, {"waitall"}, KIV_NO_PIPE, KIV_FULL_BLOCK, KIV_NO_PIPE, pool));
    const std::string out = read_all(proc.out);
    ASSERT_EQ(finish(&proc), 0) << out;
    long a = 0, b = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + out.find("ids "), "ids %ld %ld", &a, &b), 2) << out;
    auto line = [&](const char *what) {
        const std::size_t at = out.find(std::string(what) + " ");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    const std::string done = std::to_string(KIV_CHILD_DONE);
    EXPECT_EQ(line("none"), "none " + done + " -1 -1");
    EXPECT_EQ(line("running"), "running " + std::to_string(KIV_CHILD_NOTDONE) + " -1 -1");
    // An ended child that is not reaped yet: whether the process list still
    // shows it is the system's choice; if it does, its id and code come back.
    const std::string one = line("one_ended");
    if (one != "one_ended " + done + " " + std::to_string(a) + " 7") {
        EXPECT_EQ(one, "one_ended " + std::to_string(KIV_CHILD_NOTDONE) + " -1 -1") << out;
    }
    EXPECT_EQ(line("wait").substr(0, 5 + done.size() + 3), "wait " + done + " -1");
    EXPECT_EQ(line("after").substr(0, 6 + done.size() + 3), "after " + done + " -1");
}

// Children started from two threads at once: creation is serialised where
// it must be, and each child's output arrives whole on its own pipe.
TEST_F(ProcTest, ChildrenStartedFromTwoThreadsKeepTheirOwnPipes) {
    auto run = [](int id, std::string *failures) {
        kiv_pool_t *p = nullptr;
        kiv_pool_create(&p, nullptr);
        for (int i = 0; i < 6; ++i) {
            kiv_pool_t *sub = nullptr;
            kiv_pool_create(&sub, p);
            const std::string text = "thread " + std::to_string(id) + " child " + std::to_string(i);
            kiv_proc_t proc;
            if (start_child(&proc, {"streams", text, ""}, KIV_FULL_BLOCK, KIV_FULL_BLOCK, KIV_NO_PIPE, sub) !=
                KIV_SUCCESS) {
                *failures += "start failed; ";
                continue;
            }
            kiv_file_close(proc.in);
            const std::string out = read_all(proc.out);
            int code = -1;
            kiv_proc_wait(&proc, &code, nullptr, KIV_WAIT);
            if (out != text || code != 0) {
                *failures += "got '" + out + "' for '" + text + "'; ";
            }
            kiv_pool_destroy(sub);
        }
        kiv_pool_destroy(p);
    };
    std::string fa, fb;
    std::thread a(run, 1, &fa);
    std::thread b(run, 2, &fb);
    a.join();
    b.join();
    EXPECT_EQ(fa, "");
    EXPECT_EQ(fb, "");
}

}  // namespace
