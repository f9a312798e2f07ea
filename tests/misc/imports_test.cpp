// The DLL imports only the system libraries that every process of the
// library uses; those that serve one call each (SHELL32 for splitting the
// command line, RPCRT4 for UUIDs) are loaded by that call. SHELL32 alone
// costs a process several megabytes once it is mapped. The import
// directory is read through the system's own PE reader (dbghelp).
#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "child.h"
#include "kiv_test.h"

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The names of the libraries in the module's import directory, upper case.
std::set<std::string> imported_libraries(HMODULE module) {
    std::set<std::string> names;
    ULONG size = 0;
    auto *desc = static_cast<const IMAGE_IMPORT_DESCRIPTOR *>(
        ImageDirectoryEntryToData(module, TRUE, IMAGE_DIRECTORY_ENTRY_IMPORT, &size));
    if (desc == nullptr) {
        return names;
    }
    const auto *base = reinterpret_cast<const char *>(module);
    for (; desc->Name != 0; ++desc) {
        names.insert(upper(base + desc->Name));
    }
    return names;
}

TEST(Imports, OnlyWhatEveryProcessUses) {
    HMODULE dll = GetModuleHandleA("libkiv-0.dll");
    ASSERT_NE(dll, nullptr);
    const std::set<std::string> imported = imported_libraries(dll);
    ASSERT_TRUE(imported.count("KERNEL32.DLL")) << "the import directory was not read";
    // MSWSOCK holds TransmitFile, which sendfile calls directly; it is small
    // and maps beside WS2_32, which start-up needs.
    const std::set<std::string> allowed = {"ADVAPI32.DLL", "KERNEL32.DLL", "MSVCRT.DLL", "MSWSOCK.DLL",
                                           "WS2_32.DLL"};
    for (const std::string &name : imported) {
        EXPECT_TRUE(allowed.count(name)) << "imports " << name;
    }
    EXPECT_FALSE(imported.count("SHELL32.DLL"));
    EXPECT_FALSE(imported.count("RPCRT4.DLL"));
    // Nothing comes in through a delay-load table either.
    ULONG size = 0;
    EXPECT_EQ(ImageDirectoryEntryToData(dll, TRUE, IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, &size), nullptr);
}

// In a process of its own (this test program imports SHELL32 itself): the
// libraries are not there after start-up and arrive with their calls.
TEST(Imports, OneCallLibrariesLoadWithTheirCall) {
    const kiv_test::ChildResult r = kiv_test::run_helper(L"modules");
    ASSERT_TRUE(r.started) << r.error;
    if (r.output.find("before shell32 1") != std::string::npos) {
        GTEST_SKIP() << "SHELL32 is loaded before the library starts here: " << r.output;
    }
    EXPECT_NE(r.output.find("started shell32 0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("app 0 argc 3 shell32 1"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("uuid 0 rpcrt4 1"), std::string::npos) << r.output;
    if (r.output.find("before shell32 0 rpcrt4 0") != std::string::npos) {
        EXPECT_NE(r.output.find("started shell32 0 rpcrt4 0"), std::string::npos) << r.output;
    }
}

}  // namespace
