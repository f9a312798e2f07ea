// Wide names for the system calls: the long-name prefixes, separators,
// conversion errors and limits, the way back, kernel-object names, the
// safe-name test, the file-name character table, and wide copies of text.
#include <cstring>
#include <string>
#include <vector>

#include "internal/unicode_path.h"
#include "kiv_files.h"
#include "kiv_test.h"

#if defined(_WIN32)
#include "kiv_win32.h"
#endif

namespace {

using u16string = std::basic_string<kiv_uint16_t>;

// Widens byte by byte without decoding, so it is right for ASCII only: the two bytes of U+00E4
// would become two units. It builds expected values independently of the converter under test.
u16string u16(const char *ascii) {
    u16string s;
    for (; *ascii; ++ascii) {
        s.push_back(static_cast<unsigned char>(*ascii));
    }
    return s;
}

// Converts with a buffer of exactly `capacity` units; on success returns
// the units up to the terminator.
kiv_status_t to_wide(const std::string &in, kiv_size_t capacity, u16string *out) {
    // One unit more than the converter is told about. The marker in it shows a write past the
    // capacity.
    std::vector<kiv_uint16_t> buf(capacity + 1, 0xAAAA);
    const kiv_status_t rv = kiv::utf8_to_unicode_path(buf.data(), capacity, in.c_str());
    EXPECT_EQ(buf[capacity], 0xAAAA) << "wrote past the capacity";
    // After a failure the buffer may hold no terminator, so it is read only on success and the
    // caller's string stays as it was.
    if (rv == KIV_SUCCESS) {
        out->assign(buf.data());
    }
    return rv;
}

// Builds a drive path of exactly len bytes for any len from 3 up. A slash goes to positions 9, 19,
// 29 and so on, which gives long paths many separators to convert.
std::string drive_path(kiv_size_t len) {
    std::string s = "c:/";
    while (s.size() < len) {
        s += (s.size() % 10 == 9) ? '/' : 'a';
    }
    return s;
}

// The fixed start is 15 bytes long; the rest is one long component, which brings the name to
// exactly len bytes.
std::string unc_path(kiv_size_t len) {
    std::string s = "\\\\server\\share\\";
    while (s.size() < len) {
        s += 'b';
    }
    return s;
}

// The expected wide form of an ASCII path, with forward slashes turned and no prefix added.
u16string backslashed(const std::string &s) {
    u16string w = u16(s.c_str());
    for (auto &c : w) {
        if (c == '/') {
            c = '\\';
        }
    }
    return w;
}

TEST(Utf8ToUnicodePath, PrefixesAndSeparators) {
    struct Case {
        const char *name;
        std::string in;
        u16string expected;
    };
    // The two sides of the limit: 247 bytes stay without a prefix and 248 bytes get one.
    const std::string d247 = drive_path(247);
    const std::string d248 = drive_path(248);
    // At 250 bytes this is long enough for a prefix. The 8 units of the UNC prefix replace the two
    // leading slashes, so the result is 8 + 248 = 256 units, or 257 with the terminator.
    const std::string slashed_unc = "//server/share/" + std::string(235, 'x');
    // This name and the relative one are also longer than 247 bytes, so it is their form and not
    // their length that keeps them without a prefix.
    const std::string question = "//?/" + std::string(250, 'q');
    const std::string relative = std::string(252, 'r');
    const Case cases[] = {
        {"short, slashes turned", "c:/a/b.txt", u16("c:\\a\\b.txt")},
        {"247 bytes, no prefix", d247, backslashed(d247)},
        {"248 bytes in drive form", d248, u16("\\\\?\\") + backslashed(d248)},
        {"long UNC with slashes", slashed_unc, u16("\\\\?\\UNC\\") + backslashed(slashed_unc.substr(2))},
        {"long //? name, no prefix", question, backslashed(question)},
        {"long relative name, no prefix", relative, backslashed(relative)},
        {"empty", "", u16string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        u16string out;
        ASSERT_KIV_OK(to_wide(c.in, kiv::kPathUnits, &out));
        EXPECT_BYTES_EQ(out, c.expected);
    }
}

TEST(Utf8ToUnicodePath, LongUncNameRoundTrips) {
    const std::string in = unc_path(300);
    u16string wide;
    // The wide form takes 8 + 298 = 306 units and a terminator, hence the larger buffer.
    ASSERT_KIV_OK(to_wide(in, 400, &wide));
    EXPECT_BYTES_EQ(wide, u16("\\\\?\\UNC\\") + u16(in.c_str() + 2));
    char back[400];
    // The way back turns the UNC prefix into two backslashes. The input already uses backslashes,
    // so it can be compared byte for byte; forward slashes would not return.
    ASSERT_KIV_OK(kiv::unicode_to_utf8_path(back, sizeof(back), wide.c_str()));
    EXPECT_EQ(std::string(back), in);
    // In the library's own 259-unit buffer it does not fit.
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, to_wide(in, kiv::kPathUnits, &wide));
}

TEST(Utf8ToUnicodePath, NonAsciiCharacters) {
    // U+00E4, U+65E5 U+672C, U+1F600 (a surrogate pair).
    const std::string in = "c:/\xC3\xA4/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.txt";
    const u16string expected = {'c',  ':',    '\\',   0x00E4, '\\', 0x65E5, 0x672C,
                                '\\', 0xD83D, 0xDE00, '.',    't',  'x',    't'};
    u16string out;
    ASSERT_KIV_OK(to_wide(in, kiv::kPathUnits, &out));
    EXPECT_BYTES_EQ(out, expected);
#if defined(_WIN32)
    // The system's own converter agrees.
    wchar_t sys[64];
    // A length of -1 makes the system convert the terminator too, and the flag makes it refuse
    // malformed text instead of replacing it.
    ASSERT_GT(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.c_str(), -1, sys, 64), 0);
    for (auto &c : sys) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    // The comparison includes the terminator: 14 units and 1 more, at 2 bytes each, are 30 bytes.
    EXPECT_EQ(std::memcmp(sys, out.c_str(), (out.size() + 1) * 2), 0);
#endif
}

TEST(Utf8ToUnicodePath, Errors) {
    struct Case {
        const char *name;
        std::string in;
        kiv_size_t capacity;
        kiv_status_t expected;
    };
    // Capacities count units with the terminator. A drive path of 254 bytes needs 4 + 254 + 1 =
    // 259 units and just fits, while 255 bytes need 260. The surrogate pair needs 3 units, not 2.
    // With room for 3 units, not even the 4-unit prefix can be stored.
    const Case cases[] = {
        {"truncated sequence", "c:/a\xC3", kiv::kPathUnits, KIV_EINVAL},
        {"stray continuation byte", "c:/\x80", kiv::kPathUnits, KIV_EINVAL},
        {"invalid lead byte", "\xFF", kiv::kPathUnits, KIV_EINVAL},
        {"258 bytes fit", std::string(258, 'a'), kiv::kPathUnits, KIV_SUCCESS},
        {"259 bytes do not", std::string(259, 'a'), kiv::kPathUnits, KIV_ENAMETOOLONG},
        {"terminator does not fit", "abc", 3, KIV_ENAMETOOLONG},
        {"exact fit", "abc", 4, KIV_SUCCESS},
        {"surrogate pair does not fit", "\xF0\x9F\x98\x80", 2, KIV_ENAMETOOLONG},
        {"prefix fits, name does not", drive_path(255), kiv::kPathUnits, KIV_ENAMETOOLONG},
        {"prefixed name at the limit", drive_path(254), kiv::kPathUnits, KIV_SUCCESS},
        {"room for less than the prefix", drive_path(250), 3, KIV_ENAMETOOLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        u16string out;
        EXPECT_KIV_STATUS(c.expected, to_wide(c.in, c.capacity, &out));
    }
}

TEST(Utf8ToUnicodePath, WideFormLongerThanTheBuffer) {
    // 86 three-byte characters are 258 bytes but only 86 units: they fit.
    std::string cjk;
    for (int i = 0; i < 86; ++i) {
        cjk += "\xE6\x97\xA5";
    }
    u16string out;
    ASSERT_KIV_OK(to_wide(cjk, kiv::kPathUnits, &out));
    EXPECT_EQ(out.size(), 86u);
    // 259 ASCII bytes need 260 units with the terminator: refused, not cut.
    const std::string ascii(259, 'n');
    EXPECT_KIV_STATUS(KIV_ENAMETOOLONG, to_wide(ascii, kiv::kPathUnits, &out));
}

TEST(UnicodeToUtf8Path, PrefixesAndLimits) {
    struct Case {
        const char *name;
        u16string in;
        kiv_size_t capacity;
        kiv_status_t status;
        std::string expected;
    };
    // Capacities here count bytes with the terminator. The plain prefix disappears, whereas the
    // UNC prefix leaves two backslashes behind, since without them the name would no longer be a
    // network path. A surrogate without its partner has no character to convert to and is an
    // error.
    const Case cases[] = {
        {"plain", u16("c:\\x\\y"), 64, KIV_SUCCESS, "c:\\x\\y"},
        {"drive prefix dropped", u16("\\\\?\\c:\\x"), 64, KIV_SUCCESS, "c:\\x"},
        {"UNC prefix becomes two separators", u16("\\\\?\\UNC\\srv\\sh\\f"), 64, KIV_SUCCESS,
         "\\\\srv\\sh\\f"},
        {"non-ASCII", {0x00E4, 0x65E5}, 64, KIV_SUCCESS, "\xC3\xA4\xE6\x97\xA5"},
        {"exact fit", u16("abc"), 4, KIV_SUCCESS, "abc"},
        {"terminator does not fit", u16("abc"), 3, KIV_ENAMETOOLONG, ""},
        {"UNC with no room", u16("\\\\?\\UNC\\s"), 1, KIV_ENAMETOOLONG, ""},
        {"lone low surrogate", {'a', 0xDC00}, 64, KIV_EINVAL, ""},
        {"high surrogate before the end", {'a', 0xD800}, 64, KIV_EINVAL, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The byte after the capacity is a marker, as in to_wide.
        std::vector<char> buf(c.capacity + 1, '\x7F');
        EXPECT_KIV_STATUS(c.status, kiv::unicode_to_utf8_path(buf.data(), c.capacity, c.in.c_str()));
        EXPECT_EQ(buf[c.capacity], '\x7F') << "wrote past the capacity";
        if (c.status == KIV_SUCCESS) {
            EXPECT_EQ(std::string(buf.data()), c.expected);
        }
    }
}

TEST(TestSafeName, Cases) {
    struct Case {
        const char *path;
        kiv_status_t expected;
    };
    // The first offending character from the left decides the status: "c:/a|b*c" is a bad path
    // because the bar comes first, and "c:/a*b|c" is a wildcard because the star does. A colon
    // passes only as the second character after a letter, so "1:x" and the second colon of "a:b:c"
    // are refused.
    const Case cases[] = {
        {"c:/a*b", KIV_EPATHWILD},  {"c:/a|b", KIV_EBADPATH},      {"c:", KIV_SUCCESS},
        {"", KIV_SUCCESS},          {"dir/a?b", KIV_EPATHWILD},    {"c:\\dir\\f.txt", KIV_SUCCESS},
        {"a:b:c", KIV_EBADPATH},    {"1:x", KIV_EBADPATH},         {"c:/a<b", KIV_EBADPATH},
        {"x\x01y", KIV_EBADPATH},   {"\xC3\xA4.txt", KIV_SUCCESS}, {"a b+c=d;e", KIV_SUCCESS},
        {"c:/a|b*c", KIV_EBADPATH}, {"c:/a*b|c", KIV_EPATHWILD},   {"\"q\"", KIV_EBADPATH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_KIV_STATUS(c.expected, kiv::test_safe_name(c.path));
    }
}

TEST(FileNameCharacters, TableMatchesTheSystemRules) {
    // Windows forbids the control characters and <>:"/\|? * in names; the
    // command interpreter treats the caret set and the line ends specially.
    const char *forbidden = "<>:\"/\\|?*";
    const char *special = "\n\r\"*<>?\\|$%&'();[]^`{}~";
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        const bool may_appear = b >= 32 && std::strchr(forbidden, c) == nullptr;
        // strchr also finds the terminator of its string, so byte 0 would count as special without
        // the first test. The line above needs no such test, because it already requires at least
        // 32.
        const bool is_special = b != 0 && std::strchr(special, c) != nullptr;
        // Bit 1 says that the byte may appear in a name and bit 2 that it is special. An "a" has
        // the value 1, "*" has 2, "$" has 3 and "/" has 0. Bytes from 128 up are in neither list
        // and have 1, which lets UTF-8 names pass.
        EXPECT_EQ((kiv_c_is_fnchar[b] & 1) != 0, may_appear);
        EXPECT_EQ((kiv_c_is_fnchar[b] & 2) != 0, is_special);
        EXPECT_EQ(kiv_c_is_fnchar[b] & ~3, 0);
    }
}

class WideCopyTest : public kiv_test::PoolTest {};

TEST_F(WideCopyTest, TerminatedCopies) {
    struct Case {
        const char *name;
        const char *in;
        u16string out;
    };
    // The number of units differs from the number of bytes: two bytes become one unit for U+00E4,
    // and four bytes become a surrogate pair.
    const Case cases[] = {
        {"empty", "", u16string()},
        {"ascii", "name", u16("name")},
        {"two-byte", "\xC3\xA4", u16string(1, 0x00E4)},
        {"beyond the BMP", "\xF0\x9F\x98\x80", u16string{0xD83D, 0xDE00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_uint16_t *wide = nullptr;
        kiv_size_t units = 0;
        ASSERT_KIV_OK(kiv::utf8_to_wide(&wide, c.in, pool, &units));
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(u16string(wide), c.out);
        // The copy holds at least the text and its terminator: the units a
        // caller wipes cover it.
        EXPECT_GE(units, c.out.size() + 1);
    }
}

TEST_F(WideCopyTest, ByteRangesStopAtTheirLength) {
    kiv_uint16_t *wide = nullptr;
    // The byte after the range is a backslash and not a zero, so the terminator must come from the
    // conversion. The empty range below still gives a terminated string.
    ASSERT_KIV_OK(kiv::utf8_to_wide(&wide, "system\\name", 6, pool));
    EXPECT_EQ(u16string(wide), u16("system"));
    ASSERT_KIV_OK(kiv::utf8_to_wide(&wide, "x", 0, pool));
    EXPECT_EQ(u16string(wide), u16string());
}

TEST_F(WideCopyTest, MalformedTextIsRefusedAndLeavesTheOutputAlone) {
    // The output starts at a known address, so any change to it by a refused call is visible.
    kiv_uint16_t sentinel = 0;
    kiv_uint16_t *wide = &sentinel;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv::utf8_to_wide(&wide, "a\x80", pool));
    EXPECT_EQ(wide, &sentinel);
    // A character cut short by the terminator is malformed; cut short by the
    // end of a byte range it is incomplete.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv::utf8_to_wide(&wide, "a\xC3", pool));
    EXPECT_KIV_STATUS(KIV_INCOMPLETE, kiv::utf8_to_wide(&wide, "a\xC3", 2, pool));
    EXPECT_EQ(wide, &sentinel);
}

#if defined(_WIN32)
class ResNameTest : public kiv_test::PoolTest {};

TEST_F(ResNameTest, NamespacesAndReplacements) {
    ASSERT_GE(kiv_os_level, static_cast<kiv_uint32_t>(KIV_WIN_2000));
    // The second argument chooses the namespace, 0 for Local and 1 for Global. The colon and both
    // kinds of slash each become an underscore, so "c:/x" turns into "c__x", while other
    // characters are kept.
    const wchar_t *local = kiv::res_name_from_filename("c:/x/y", 0, pool);
    ASSERT_NE(local, nullptr);
    EXPECT_STREQ(local, L"Local\\c__x_y");
    const wchar_t *global = kiv::res_name_from_filename("c:\\x\\\xC3\xA4", 1, pool);
    ASSERT_NE(global, nullptr);
    EXPECT_STREQ(global, L"Global\\c__x_\x00E4");
    // Malformed UTF-8 is reported by a null result, as this function returns no status.
    EXPECT_EQ(kiv::res_name_from_filename("bad\xC3", 0, pool), nullptr);
}

TEST_F(ResNameTest, LongNamesKeepTheirTailOnACharacterBoundary) {
    // 150 three-byte characters: 450 bytes, so the cut falls inside one.
    for (int shift = 0; shift < 3; ++shift) {
        SCOPED_TRACE(shift);
        // Leading bytes move every character boundary by 0, 1 or 2 bytes, so a cut at a fixed
        // distance from the end of the name or from its start is tried at different places within
        // a three-byte character.
        std::string name(shift, 'p');
        std::wstring wide(shift, L'p');
        for (int i = 0; i < 150; ++i) {
            name += "\xE6\x97\xA5";
            wide += L'\x65E5';
        }
        name += "/end";
        wide += L"_end";
        const wchar_t *res = kiv::res_name_from_filename(name.c_str(), 0, pool);
        ASSERT_NE(res, nullptr);
        const std::wstring got(res);
        ASSERT_EQ(got.rfind(L"Local\\", 0), 0u);
        // Skips the 6 characters of "Local\", leaving the part made from the file name.
        const std::wstring tail = got.substr(6);
        // The whole name and its terminator stay within 256 units. The next check makes sure that
        // the shortening does not throw away much more than it has to.
        EXPECT_LE(got.size() + 1, 256u);
        EXPECT_GT(tail.size(), 80u);
        // What is left must be the exact end of the full name, so a cut that damaged its first
        // character or dropped the "_end" fails here.
        EXPECT_EQ(wide.compare(wide.size() - tail.size(), tail.size(), tail), 0);
    }
}
#endif

}  // namespace
