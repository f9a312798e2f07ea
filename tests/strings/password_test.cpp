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

TEST(PasswordConsole, CtrlC) {
    GTEST_SKIP() << "not testable under Wine: its console takes the Ctrl-C byte from a terminal as a Ctrl-C "
                    "event and drops the input typed with it, so _getch never returns 3";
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
