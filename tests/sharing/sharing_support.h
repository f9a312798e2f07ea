// What the map and segment tests add to the shared test support:
// the size of a scratch file, and a second process started with
// CreateProcessW from the programs built beside the tests.
#pragma once

#include <string>

#include "scratch.h"
#include "win_text.h"

namespace sharing_test {

// Quotes one argument for CommandLineToArgvW.
std::wstring quote(const std::wstring &arg);

// Runs a program of the build beside the tests with the given arguments
// (already quoted) and returns its exit code; -1 when it could not be
// started, -2 when it did not end within 60 seconds.
long run_program(const std::wstring &exe, const std::wstring &args);

class ScratchTest : public kiv_test::ScratchTest {
protected:
    // The file's size, or -1 when it does not exist.
    long long file_size(const std::string &name) const;
};

}  // namespace sharing_test
