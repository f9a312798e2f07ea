// What the map, segment and loading tests share: a scratch directory per
// test with process-unique names, the system's own file calls as oracles,
// and a second process started with CreateProcessW.
#pragma once

#include <string>

#include "kiv_test.h"
#include "kiv_win32.h"

namespace sharing_test {

std::wstring widen(const std::string &utf8);
std::string narrow(const std::wstring &wide);

// The directory of the running test program (with a trailing backslash).
std::wstring program_dir();

// Runs a program of the build beside the tests with the given arguments
// (each quoted for CommandLineToArgvW) and returns its exit code; -1 when
// it could not be started, -2 when it did not end within 60 seconds.
long run_program(const std::wstring &exe, const std::wstring &args);

// Quotes one argument for CommandLineToArgvW.
std::wstring quote(const std::wstring &arg);

class ScratchTest : public kiv_test::PoolTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // UTF-8 path of a name inside the scratch directory.
    std::string path(const std::string &name) const { return dir_ + "\\" + name; }

    // The file's bytes through CreateFileW and ReadFile; "<missing>" when it
    // cannot be opened.
    std::string contents(const std::string &name) const;
    // Creates or replaces the file with these bytes.
    void put(const std::string &name, const std::string &bytes) const;
    // The file's size, or -1 when it does not exist.
    long long file_size(const std::string &name) const;

    std::string dir_;
};

// A name no other process on the Wine prefix uses.
std::string unique_name(const char *what);

}  // namespace sharing_test
