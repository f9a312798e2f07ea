// The console password prompt. Keystrokes come from the console itself
// through _getch, which neither echoes nor waits for a whole line.
#include <conio.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/win.h"
#include "kiv_password.h"
#include "kiv_strings.h"

namespace {

constexpr int MAX_PASSWORD = 127;

// The password being typed. It lives outside the stack so that no copy of
// it is left in a stack frame; every way out of kiv_password_get erases it
// with SecureZeroMemory, which the compiler may not drop as a dead store.
char password[MAX_PASSWORD + 1];

void erase_password() {
    SecureZeroMemory(password, sizeof(password));
}

void bell() {
    std::fputc('\a', stderr);
}

void erase_last(int *count) {
    if (*count == 0) {
        bell();
        return;
    }
    password[--*count] = '\0';
    std::fwrite("\b \b", 1, 3, stderr);
}

// Reads until Enter; returns the password, or null when the input ended.
const char *get_password(const char *prompt) {
    std::fputs(prompt, stderr);
    int count = 0;
    for (;;) {
        int ch = _getch();
        switch (ch) {
            case -1: std::fputs("[EOF]\n", stderr); return nullptr;
            case 0x00:
            case 0xE0:
                // An extended key: the code of the key itself follows.
                ch = _getch();
                if (ch == 0x4B || ch == 0x53) {  // left arrow, Delete
                    erase_last(&count);
                } else {
                    bell();
                }
                break;
            case '\b':
            case 0x7F: erase_last(&count); break;
            case 0x03:  // Ctrl-C
                std::fputs("^C\n", stderr);
                erase_password();
                std::exit(-1);
            case 0x1A:  // Ctrl-Z
                std::fputs("^Z\n", stderr);
                return nullptr;
            case 0x1B:  // Escape
                erase_password();
                count = 0;
                std::fputc('\n', stderr);
                std::fputs(prompt, stderr);
                break;
            case '\r':
                std::fputc('\n', stderr);
                password[count] = '\0';
                return password;
            default:
                if (count < MAX_PASSWORD && !std::iscntrl(ch & 0xFF)) {
                    password[count++] = static_cast<char>(ch);
                    std::fputc('*', stderr);
                } else {
                    bell();
                }
                break;
        }
    }
}

}  // namespace

extern "C" KIV_DECLARE(kiv_status_t) kiv_password_get(const char *prompt, char *pwbuf, kiv_size_t *bufsize) {
    if (bufsize == nullptr || (pwbuf == nullptr && *bufsize != 0)) {
        return KIV_EINVAL;
    }
    const char *pw = get_password(prompt != nullptr ? prompt : "");
    if (pw == nullptr) {
        erase_password();
        return KIV_EINVAL;
    }
    const kiv_status_t status = std::strlen(pw) >= *bufsize ? KIV_ENAMETOOLONG : KIV_SUCCESS;
    kiv_cpystrn(pwbuf, pw, *bufsize);
    erase_password();
    return status;
}
