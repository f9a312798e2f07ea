// The console password prompt. It reads the console itself, so these tests
// need one: without a console _getch reports the end of input at once (the
// case test_strings checks), and the keystroke cases run in the helper
// password_pty.exe, into whose console tests/strings/password_pty.sh types
// the keys through a pseudo-terminal (the CTest entry password_pty). The
// same file is built into both programs.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv_test.h"

namespace {

// What a keystroke case types and expects. Keys are what a terminal sends:
// Wine's console turns "\x7f" into Backspace, "ESC [ D" into the left arrow
// and "ESC [ 3 ~" into Delete (both as 0xE0 and a key code from _getch), and
// needs two ESC bytes for one Escape key (one ESC followed by another key is
// read as Alt and that key).
struct KeyCase {
    const char *name;
    std::string keys;
    kiv_size_t size;
    kiv_status_t status;
    std::string password;  // what the caller's buffer holds afterwards
    std::string shown;     // everything written to standard error
};

const char kPrompt[] = "Password: ";
const std::string P = kPrompt;

std::string repeat(char c, int n) {
    return std::string(static_cast<std::size_t>(n), c);
}

std::string letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += static_cast<char>('a' + i % 26);
    }
    return s;
}

const KeyCase *key_cases(std::size_t *count) {
    static const KeyCase cases[] = {
        {"three characters", "abc\r", 10, KIV_SUCCESS, "abc", P + "***\n"},
        {"backspace",
         "abc\x7f"
         "d\r",
         10, KIV_SUCCESS, "abd", P + "***\b \b*\n"},
        {"backspace first",
         "\x7f"
         "ab\r",
         10, KIV_SUCCESS, "ab", P + "\a**\n"},
        {"escape",
         "abc\x1b\x1b"
         "de\r",
         10, KIV_SUCCESS, "de", P + "***\n" + P + "**\n"},
        {"left arrow and delete", "ab\x1b[Dc\x1b[3~d\r", 10, KIV_SUCCESS, "ad", P + "**\b \b*\b \b*\n"},
        {"left arrow first", "\x1b[Dx\r", 10, KIV_SUCCESS, "x", P + "\a*\n"},
        {"other keys",
         "a\x1b[A\t\x01"
         "b\r",
         10, KIV_SUCCESS, "ab", P + "*\a\a\a*\n"},
        {"130 characters", letters(130) + "\r", 200, KIV_SUCCESS, letters(127),
         P + repeat('*', 127) + repeat('\a', 3) + "\n"},
        {"too long", "123456789\r", 9, KIV_ENAMETOOLONG, "12345678", P + repeat('*', 9) + "\n"},
        {"ctrl-z", "ab\x1a", 10, KIV_EINVAL, "untouched", P + "**^Z\n"},
        {"after ctrl-z", "ok\r", 10, KIV_SUCCESS, "ok", P + "**\n"},
    };
    *count = sizeof(cases) / sizeof(cases[0]);
    return cases;
}

bool console_attached() {
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(in);
    return true;
}

// Sends the C run-time's standard error (the library's and the test's, both
// msvcrt's stream) into a temporary file while it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = _dup(2);
        if (file_ != nullptr && saved_ >= 0) {
            _dup2(_fileno(file_), 2);
        }
    }
    ~StderrCapture() {
        restore();
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    bool ok() const { return file_ != nullptr && saved_ >= 0; }
    std::string text() {
        restore();
        std::string out;
        if (file_ == nullptr) {
            return out;
        }
        std::rewind(file_);
        char buf[1024];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) {
            out.append(buf, n);
        }
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            _dup2(saved_, 2);
            _close(saved_);
            saved_ = -1;
        }
    }
    FILE *file_ = nullptr;
    int saved_ = -1;
};

using kiv_test::printable;

TEST(Password, WithoutAConsoleTheInputEnds) {
    if (console_attached()) {
        GTEST_SKIP() << "a console is attached: the end-of-input case needs a process without one";
    }
    char buf[16] = "untouched";
    kiv_size_t size = sizeof(buf);
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_password_get(kPrompt, buf, &size));
    EXPECT_EQ(capture.text(), P + "[EOF]\n");
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(size, sizeof(buf));
}

TEST(Password, BadArgumentsAreRefusedBeforeThePrompt) {
    char buf[4] = "abc";
    kiv_size_t size = 4;
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_password_get(kPrompt, buf, nullptr));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_password_get(kPrompt, nullptr, &size));
    EXPECT_EQ(capture.text(), "");
    EXPECT_STREQ(buf, "abc");
}

TEST(PasswordConsole, Keystrokes) {
    if (std::getenv("KIV_PTY_KEYS") == nullptr) {
        GTEST_SKIP() << "the keys are typed only by tests/strings/password_pty.sh, which runs the helper "
                        "password_pty.exe under a pseudo-terminal (CTest entry password_pty)";
    }
    if (!console_attached()) {
        GTEST_SKIP() << "Wine gave this process no console for the pseudo-terminal (CONIN$ cannot be opened)";
    }
    std::size_t count = 0;
    const KeyCase *cases = key_cases(&count);
    for (std::size_t i = 0; i < count; ++i) {
        const KeyCase &c = cases[i];
        SCOPED_TRACE(c.name);
        char buf[256];
        std::memset(buf, 0, sizeof(buf));
        std::strcpy(buf, "untouched");
        kiv_size_t size = c.size;
        kiv_status_t status;
        std::string shown;
        {
            StderrCapture capture;
            ASSERT_TRUE(capture.ok());
            status = kiv_password_get(kPrompt, buf, &size);
            shown = capture.text();
        }
        EXPECT_KIV_STATUS(c.status, status);
        EXPECT_EQ(std::string(buf), c.password);
        EXPECT_EQ(printable(shown), printable(c.shown));
        EXPECT_EQ(size, c.size);
        // The copy is NUL-terminated within the caller's size.
        EXPECT_LT(std::strlen(buf), c.size);
    }
}

// Puts a key press and its release into the console's input.
void put_key(HANDLE console, wchar_t ch, WORD key, DWORD modifiers) {
    INPUT_RECORD records[2] = {};
    for (int i = 0; i < 2; ++i) {
        KEY_EVENT_RECORD &k = records[i].Event.KeyEvent;
        records[i].EventType = KEY_EVENT;
        k.bKeyDown = i == 0;
        k.wRepeatCount = 1;
        k.wVirtualKeyCode = key;
        k.uChar.UnicodeChar = ch;
        k.dwControlKeyState = modifiers;
    }
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(console, records, 2, &written));
    ASSERT_EQ(written, 2u);
}

std::string file_text(const std::wstring &path) {
    std::string text;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return "<missing>";
    }
    char buf[512];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        text.append(buf, n);
    }
    CloseHandle(h);
    return text;
}

// Ctrl-C at the prompt ends the program: "^C" is shown, the typed
// characters are wiped, and the process exits with -1 without the prompt
// returning. It runs in a child (password_pty.exe --ctrl-c) that shares the
// pseudo-terminal's console. The keys go into the console's input with
// WriteConsoleInputW, with the console in raw mode, which is how msvcrt's
// _getch holds it while it reads (a Ctrl-C then arrives as the key 3): a
// Ctrl-C byte typed into the terminal is turned into a Ctrl-C event by
// Wine's console before _getch can see it, whatever the mode, and the
// input typed with it is dropped.
TEST(PasswordConsole, CtrlC) {
    if (std::getenv("KIV_PTY_KEYS") == nullptr) {
        GTEST_SKIP() << "runs only in the helper password_pty.exe under the pseudo-terminal of "
                        "tests/support/password_pty.sh (CTest entry password_pty), which gives it a console";
    }
    if (!console_attached()) {
        GTEST_SKIP() << "Wine gave this process no console for the pseudo-terminal (CONIN$ cannot be opened)";
    }
    HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(console, &mode));
    ASSERT_TRUE(FlushConsoleInputBuffer(console));
    ASSERT_TRUE(SetConsoleMode(console, 0));
    put_key(console, L'a', 'A', 0);
    put_key(console, L'b', 'B', 0);
    put_key(console, 3, 'C', LEFT_CTRL_PRESSED);
    // Had Ctrl-C not ended the prompt, these would finish the password.
    put_key(console, L'c', 'C', 0);
    put_key(console, L'\r', VK_RETURN, 0);

    wchar_t self[MAX_PATH];
    const DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(len, 0u);
    wchar_t dir[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
    const std::wstring out_path = std::wstring(dir) + L"kiv-ctrl-c-" + std::to_wstring(GetCurrentProcessId());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW((out_path + L".out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW((out_path + L".err").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    si.hStdOutput = out;
    si.hStdError = err;
    std::wstring cmd = L"\"" + std::wstring(self, len) + L"\" --ctrl-c";
    PROCESS_INFORMATION pi{};
    const BOOL started =
        CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    CloseHandle(err);
    ASSERT_TRUE(started) << GetLastError();
    const DWORD waited = WaitForSingleObject(pi.hProcess, 30000);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    FlushConsoleInputBuffer(console);
    SetConsoleMode(console, mode);
    CloseHandle(console);
    const std::string shown = file_text(out_path + L".err");
    const std::string printed = file_text(out_path + L".out");
    DeleteFileW((out_path + L".out").c_str());
    DeleteFileW((out_path + L".err").c_str());

    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the prompt did not end within 30 s";
    EXPECT_EQ(code, static_cast<DWORD>(-1)) << "the program exits with -1";
    EXPECT_EQ(printable(shown), printable(P + "**^C\n"));
    EXPECT_EQ(printed, "") << "the prompt never returned";
}

}  // namespace

namespace kiv_test {

// Every key of the keystroke cases, in order, for the terminal driver.
std::string password_keystrokes() {
    std::size_t count = 0;
    const KeyCase *cases = key_cases(&count);
    std::string keys;
    for (std::size_t i = 0; i < count; ++i) {
        keys += cases[i].keys;
    }
    return keys;
}

}  // namespace kiv_test
