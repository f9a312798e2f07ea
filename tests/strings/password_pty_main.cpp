// The helper program of the console password tests. Run with --keys it
// writes the keystrokes of the cases to standard output (for the terminal
// driver, tests/strings/password_pty.sh); with --ctrl-c it prompts once (the
// child of PasswordConsole.CtrlC, which types into the shared console);
// otherwise it runs the tests of tests/strings/password_test.cpp, whose
// keystroke cases then read those keys from the console.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kiv.h"

namespace kiv_test {
std::string password_keystrokes();
}

namespace {

class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(kiv_pool_initialize(), KIV_SUCCESS); }
    void TearDown() override { kiv_pool_terminate(); }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--ctrl-c") == 0) {
        // The child of PasswordConsole.CtrlC: one prompt, whose Ctrl-C must
        // end the program before anything below runs.
        // Binary mode: what the prompt writes reaches the file unchanged.
        _setmode(_fileno(stderr), _O_BINARY);
        char buf[64];
        kiv_size_t size = sizeof(buf);
        const kiv_status_t rv = kiv_password_get("Password: ", buf, &size);
        std::printf("the prompt returned %d\n", rv);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--keys") == 0) {
        // Binary mode: a carriage return is the Enter key and must pass as is.
        _setmode(_fileno(stdout), _O_BINARY);
        const std::string keys = kiv_test::password_keystrokes();
        return std::fwrite(keys.data(), 1, keys.size(), stdout) == keys.size() ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
    return RUN_ALL_TESTS();
}
