// A scratch directory per test, with process-unique names, and oracles that
// read and write files through the system's own calls. Any test program may
// use it (Windows only: the native build leaves it out).
#pragma once

#include <string>

#include "kiv_test.h"
#include "kiv_win32.h"
#include "win_text.h"

namespace kiv_test {

class ScratchTest : public kiv_test::PoolTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // UTF-8 path of a name inside the scratch directory.
    std::string path(const std::string &name) const { return dir_ + "\\" + name; }
    std::wstring wpath(const std::string &name) const { return widen(path(name)); }

    // The file's bytes, read with CreateFileW and ReadFile; "<missing>" when
    // it cannot be opened.
    std::string contents(const std::string &name) const;
    // Creates or replaces the file with these bytes.
    void put(const std::string &name, const std::string &bytes) const;

    kiv_file_t *open(const std::string &name, kiv_int32_t flags);

    std::string dir_;
};

}  // namespace kiv_test
