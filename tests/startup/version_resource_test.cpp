// The DLL's version resource, read back through the system's own version
// API (what Explorer and installers use), agrees with what kiv_version
// reports.
#include <windows.h>

#include <string>
#include <vector>

#include "kiv_test.h"

namespace {

// The whole version block of the loaded libkiv-0.dll.
std::vector<unsigned char> version_block() {
    // The handle comes from the module already mapped into this process, without loading it or
    // adding a reference, so the path below names the very file the test runs against.
    HMODULE dll = GetModuleHandleW(L"libkiv-0.dll");
    EXPECT_NE(dll, nullptr);
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(dll, path, sizeof path / sizeof path[0]);
    EXPECT_GT(n, 0u);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    EXPECT_GT(size, 0u) << "no version resource (error " << GetLastError() << ")";
    std::vector<unsigned char> block(size);
    // A size of 0 short-circuits before the read. Either failure leaves the block empty, which is
    // the signal both tests assert on before querying it.
    if (size == 0 || !GetFileVersionInfoW(path, 0, size, block.data())) {
        ADD_FAILURE() << "GetFileVersionInfoW failed with " << GetLastError();
        block.clear();
    }
    return block;
}

std::string utf8(const wchar_t *w) {
    // With a length of -1 the count includes the terminating NUL, so "kiv" gives n = 4 and a
    // string of 3 characters. A failed conversion gives 0 and thus an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) {
        // The n bytes written include the NUL, which lands on the string's own terminator.
        WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    }
    return s;
}

TEST(VersionResource, FixedInfoIsTheLibraryVersion) {
    std::vector<unsigned char> block = version_block();
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO *info = nullptr;
    UINT len = 0;
    // The root query returns a pointer into the block, not a copy, so the block must outlive info.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&info), &len));
    ASSERT_GE(len, sizeof *info);
    EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);

    kiv_version_t v;
    kiv_version(&v);
    // MAKELONG takes the low word first. Version 1.2.3 gives 0x00010002 here and 0x00030000 below,
    // where the fourth version part is 0.
    const DWORD ms = static_cast<DWORD>(MAKELONG(v.minor, v.major));
    const DWORD ls = static_cast<DWORD>(MAKELONG(0, v.patch));
    EXPECT_EQ(info->dwFileVersionMS, ms);
    EXPECT_EQ(info->dwFileVersionLS, ls);
    EXPECT_EQ(info->dwProductVersionMS, ms);
    EXPECT_EQ(info->dwProductVersionLS, ls);
    EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(info->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    // A released library is not marked as a pre-release or patched build.
    EXPECT_EQ(info->dwFileFlags & info->dwFileFlagsMask & (VS_FF_PRERELEASE | VS_FF_PATCHED), 0u);
}

TEST(VersionResource, StringsNameTheProductAndItsVersion) {
    std::vector<unsigned char> block = version_block();
    ASSERT_FALSE(block.empty());

    // The strings live under the language and code page that the
    // translation table names; look them up there, as readers do.
    struct Translation {
        WORD language;
        WORD codepage;
    } *tr = nullptr;
    UINT len = 0;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&tr), &len));
    ASSERT_GE(len, sizeof *tr);
    wchar_t base[64];
    // Only the first table entry is used. Language 0x0409 with code page 0x04b0 gives
    // \StringFileInfo\040904b0\, and the zero padding keeps the key at eight digits.
    swprintf(base, sizeof base / sizeof base[0], L"\\StringFileInfo\\%04x%04x\\", tr->language, tr->codepage);

    // Looks up one named string under base. A missing name records a failure and yields an empty
    // string, so the remaining names are still checked.
    auto value = [&](const wchar_t *name) -> std::string {
        std::wstring key = std::wstring(base) + name;
        wchar_t *text = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void **>(&text), &chars) || !text) {
            ADD_FAILURE() << "no " << utf8(key.c_str());
            return "";
        }
        return utf8(text);
    };

    const std::string version = kiv_version_string();
    struct Case {
        const wchar_t *name;
        std::string expect;
    } cases[] = {
        {L"ProductName", "kiv"},       {L"ProductVersion", version},
        {L"FileVersion", version},     {L"OriginalFilename", "libkiv-0.dll"},
        {L"InternalName", "libkiv-0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(utf8(c.name));
        EXPECT_EQ(value(c.name), c.expect);
    }
    // The description is free text, so it only has to contain the name.
    EXPECT_NE(value(L"FileDescription").find("kiv"), std::string::npos);
}

}  // namespace
