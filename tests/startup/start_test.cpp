// Start-up and shutdown, the UTF-8 command line and environment, the Windows
// level, version and code pages, and the debug trace. What needs a fresh
// process runs in the helper child (tests/support/kiv_test_helper.cpp).
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "kiv_test.h"
#include "startup/oslevel.h"
#include "win_text.h"

namespace {

using kiv_test::PoolTest;

// Splits at line feeds and drops a carriage return before them, so "a\r\nb" gives "a" and "b". A
// final line break adds no empty line, which the line count in the trace test relies on.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// "key value" lines of a helper report; a repeated key keeps every value.
std::multimap<std::string, std::string> report_of(const std::string &text) {
    std::multimap<std::string, std::string> report;
    for (const std::string &line : lines_of(text)) {
        const std::size_t sp = line.find(' ');
        // Only the first space separates, so "second 0 -7 1" has the value "0 -7 1". A line
        // without a space becomes a key with an empty value.
        report.emplace(line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1));
    }
    return report;
}

// Meant for keys that occur once, as find may return any one of several equal keys. A key the
// child never wrote gives "(missing)", which tells it apart from an empty value.
std::string value(const std::multimap<std::string, std::string> &report, const std::string &key) {
    const auto it = report.find(key);
    return it == report.end() ? "(missing)" : it->second;
}

std::vector<std::string> values(const std::multimap<std::string, std::string> &report,
                                const std::string &key) {
    std::vector<std::string> v;
    // Equal keys keep the order in which they were inserted, so the arguments come back in the
    // order the child reported them.
    for (auto [it, end] = report.equal_range(key); it != end; ++it) {
        v.push_back(it->second);
    }
    return v;
}

// Hex keeps spaces, quotes and bytes outside ASCII intact in a report that is split at spaces and
// lines; "A" becomes "41". An empty string becomes "-", so that an empty argument still leaves a
// visible value. The bytes are taken as unsigned, or the shift would give a negative index.
std::string hex(const std::string &s) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h.empty() ? "-" : h;
}

// The system's own UTF-16 to UTF-8 conversion, which also puts U+FFFD in
// place of an unpaired surrogate.
using kiv_test::narrow;

TEST(Version, NumbersAndText) {
    // No expected field is -1, so a field that kiv_version leaves untouched fails.
    kiv_version_t v = {-1, -1, -1, -1};
    kiv_version(&v);
    EXPECT_EQ(v.major, 1);
    EXPECT_EQ(v.minor, 5);
    EXPECT_EQ(v.patch, 1);
    EXPECT_EQ(v.is_dev, 0);
    EXPECT_STREQ(kiv_version_string(), "1.5.1");
}

using Encoding = PoolTest;

TEST_F(Encoding, DefaultIsTheAnsiCodePage) {
    EXPECT_EQ(std::string(kiv_os_default_encoding(pool)), "CP" + std::to_string(GetACP()));
}

TEST_F(Encoding, LocaleIsTheThreadLocalesCodePage) {
    char cp[16] = "";
    // The system returns the code page as digits in text, so it can follow "CP" unchanged; with
    // 1252 the expected name is "CP1252".
    ASSERT_GT(GetLocaleInfoA(GetThreadLocale(), LOCALE_IDEFAULTANSICODEPAGE, cp, sizeof(cp)), 0);
    EXPECT_EQ(std::string(kiv_os_locale_encoding(pool)), std::string("CP") + cp);
}

TEST(OsLevel, DetectedFromTheSystemsVersion) {
    ASSERT_NE(kiv_os_level, 0u) << "kiv_initialize detects the level";
    OSVERSIONINFOA v = {};
    v.dwOSVersionInfoSize = sizeof(v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&v));
#pragma GCC diagnostic pop
    unsigned int sp;
    // The level found at start-up must equal what the mapping function gives for the version read
    // here. The table test below covers that function for versions this machine does not have.
    EXPECT_EQ(kiv_os_level,
              kiv::oslevel_from_version(v.dwPlatformId == VER_PLATFORM_WIN32_NT, v.dwMajorVersion,
                                        v.dwMinorVersion, v.szCSDVersion, &sp));
    EXPECT_GE(kiv_os_level, static_cast<kiv_uint32_t>(KIV_WIN_NT));
}

// The mapping takes plain numbers and a text, so old systems can be tested anywhere. A service
// pack above the highest one with a level of its own gets that level: 5.0 with pack 4 gives
// KIV_WIN_2000_SP2 while the number stays 4. "6a" reads as 6, a null text counts as no service
// pack, and an overlong number is capped at 999999.
TEST(OsLevel, TableOfVersions) {
    struct Case {
        bool nt;
        unsigned int major, minor;
        const char *sp;
        unsigned int level, servpack;
    };
    const Case cases[] = {
        {false, 4, 10, "", KIV_WIN_UNSUP, 0},
        {true, 2, 0, "", KIV_WIN_UNSUP, 0},
        {true, 3, 10, "", KIV_WIN_UNSUP, 0},
        {true, 3, 50, "", KIV_WIN_NT_3_5, 0},
        {true, 3, 51, "", KIV_WIN_NT_3_51, 0},
        {true, 4, 0, "", KIV_WIN_NT_4, 0},
        {true, 4, 0, "Service Pack 1", KIV_WIN_NT_4, 1},
        {true, 4, 0, "Service Pack 2", KIV_WIN_NT_4_SP2, 2},
        {true, 4, 0, "Service Pack 3", KIV_WIN_NT_4_SP3, 3},
        {true, 4, 0, "Service Pack 4", KIV_WIN_NT_4_SP4, 4},
        {true, 4, 0, "Service Pack 5", KIV_WIN_NT_4_SP5, 5},
        {true, 4, 0, "Service Pack 6a", KIV_WIN_NT_4_SP6, 6},
        {true, 5, 0, "", KIV_WIN_2000, 0},
        {true, 5, 0, "Service Pack 1", KIV_WIN_2000_SP1, 1},
        {true, 5, 0, "Service Pack 4", KIV_WIN_2000_SP2, 4},
        {true, 5, 1, "", KIV_WIN_XP, 0},
        {true, 5, 1, "Service Pack 1", KIV_WIN_XP_SP1, 1},
        {true, 5, 1, "Service Pack 3", KIV_WIN_XP_SP2, 3},
        {true, 5, 2, "Service Pack 2", KIV_WIN_2003, 2},
        {true, 5, 7, "", KIV_WIN_XP, 0},
        {true, 6, 0, "Service Pack 2", KIV_WIN_VISTA, 2},
        {true, 6, 1, "Service Pack 1", KIV_WIN_7, 1},
        {true, 6, 3, "", KIV_WIN_7, 0},
        {true, 10, 0, "", KIV_WIN_XP, 0},
        {true, 6, 1, nullptr, KIV_WIN_7, 0},
        {true, 4, 0, "Service Pack 99999999999999999999", KIV_WIN_NT_4_SP6, 999999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " " +
                     (c.sp ? c.sp : "(null)"));
        // The odd start value shows that the service pack is written in every row, also where it
        // is 0 or the system is unsupported.
        unsigned int sp = 12345;
        EXPECT_EQ(kiv::oslevel_from_version(c.nt, c.major, c.minor, c.sp, &sp), c.level);
        EXPECT_EQ(sp, c.servpack);
    }
}

TEST(Startup, NestedInitialisationOnlyCounts) {
    // The test main has started the library once.
    ASSERT_KIV_OK(kiv_initialize());
    // Takes back just the start made above. The count from the test main remains, and the later
    // tests in this process depend on it.
    kiv_terminate();
    kiv_pool_t *pool = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&pool, nullptr)) << "still up after the inner terminate";
    kiv_pool_destroy(pool);
}

// Runs in a child because counting down to zero here would take the library away from the tests
// that follow. "first", "nested" and "again" are status codes, where 0 is success; the "up" values
// are flags, where 1 means the library is running.
TEST(Startup, CountingDownToZeroAndPast) {
    const kiv_test::ChildResult r = kiv_test::run_helper(L"counting");
    ASSERT_TRUE(r.started) << r.error;
    const auto report = report_of(r.output);
    EXPECT_EQ(value(report, "first"), "0");
    EXPECT_EQ(value(report, "nested"), "0");
    EXPECT_EQ(value(report, "up_after_one"), "1");
    EXPECT_EQ(value(report, "up_after_two"), "0") << "the last terminate brings the library down";
    // A terminate too many must not make the next start a mere count.
    EXPECT_EQ(value(report, "again"), "0");
    // A count driven below zero by the extra terminate would let the restart succeed with status 0
    // yet start nothing. This flag, not the status, would show it.
    EXPECT_EQ(value(report, "up_again"), "1");
    EXPECT_EQ(value(report, "up_at_end"), "0");
}

// If the failed start left its count behind, the second call would only count and report 0 with no
// pool system up. The pool creation checked after it is what exposes that. A single terminate must
// then be enough, which the last value shows through KIV_ENOPOOL.
TEST(Startup, AFailedStartLeavesTheLibraryDownAndTheCountRestored) {
    const kiv_test::ChildResult r = kiv_test::run_helper(L"initfail");
    ASSERT_TRUE(r.started) << r.error;
    const auto report = report_of(r.output);
    EXPECT_EQ(value(report, "first"), std::to_string(KIV_ENOMEM)) << "no memory for the global pool";
    EXPECT_EQ(value(report, "second"), "0") << "the next call starts the library";
    EXPECT_EQ(value(report, "create"), "0") << "and the library really is up";
    EXPECT_EQ(value(report, "after"), std::to_string(KIV_ENOPOOL)) << "one terminate ends the one start";
}

// A pool that brings its own allocator works before start-up, and so does a pool under it, while
// one that needs the global allocator gets KIV_ENOPOOL. A fresh process is needed because the
// library is already running in this one.
TEST(Startup, PoolsBeforeTheLibraryStartsAndTheSecondTerminate) {
    const kiv_test::ChildResult r = kiv_test::run_helper(L"preinit");
    ASSERT_TRUE(r.started) << r.error;
    const auto report = report_of(r.output);
    EXPECT_EQ(value(report, "before"), std::to_string(KIV_ENOPOOL)) << "no pool system yet";
    EXPECT_EQ(value(report, "no_allocator"), std::to_string(KIV_ENOPOOL))
        << "nothing to take an allocator from";
    EXPECT_EQ(value(report, "root"), "0") << "a pool with its own allocator needs no pool system";
    EXPECT_EQ(value(report, "under"), "0");
    EXPECT_EQ(value(report, "usable"), "1");
    EXPECT_EQ(value(report, "started"), "0") << "a pool-system end with nothing started broke the count";
    EXPECT_EQ(value(report, "after"), "0");
    EXPECT_EQ(value(report, "stopped"), std::to_string(KIV_ENOPOOL)) << "kiv_terminate2 ends the start";
}

// Arguments outside ASCII: accents, CJK, a character beyond U+FFFF, quotes
// and spaces, an empty argument, and unpaired surrogates.
TEST(AppInitialize, ArgumentsAndEnvironmentBecomeUtf8) {
    const std::vector<std::wstring> args = {
        L"plain",
        L"caf\u00e9",
        L"\u4e2d\u6587",
        L"smile \U0001F600",
        L"",
        L"with \"quotes\" and\\ back\\\\slashes\\",
        std::wstring(L"lone ") + wchar_t(0xD800) + L" high",
        std::wstring(L"lone ") + wchar_t(0xDC00) + L" low",
        std::wstring(L"high at end ") + wchar_t(0xDBFF),
    };
    // The first word selects the helper's mode and becomes an argument of the child itself, so it
    // counts in the expected list further down.
    std::wstring cmd_args = L"args";
    for (const std::wstring &a : args) {
        // Quoting matters for the empty argument and for those with spaces, quotes or trailing
        // backslashes; unquoted they would vanish or be split differently.
        cmd_args += L" " + kiv_test::quote_argument(a);
    }
    const std::wstring snowman = L"\u00fcn\u00efc\u00f8d\u00e9 \u2603";
    const std::wstring bad_env = std::wstring(L"x") + wchar_t(0xD801) + L"y";
    const kiv_test::ChildResult r =
        kiv_test::run_helper(cmd_args, {{L"KIV_TEST_VAR", snowman}, {L"KIV_TEST_BAD", bad_env}});
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    const auto report = report_of(r.output);
    EXPECT_EQ(value(report, "rv"), "0");
    EXPECT_EQ(value(report, "complete"), "1");

    // The oracle: the system's own split of the same command line, converted
    // by the system.
    const std::wstring cmdline = kiv_test::quote_argument(kiv_test::helper_path()) + L" - " + cmd_args;
    int wargc = 0;
    // The command line rebuilt here must have the same form as the one run_helper starts the child
    // with: program path, "-", then the mode and its arguments. A change there has to be followed
    // here.
    wchar_t **wargv = CommandLineToArgvW(cmdline.c_str(), &wargc);
    ASSERT_NE(wargv, nullptr);
    std::vector<std::string> expect;
    for (int i = 0; i < wargc; ++i) {
        expect.push_back(hex(narrow(wargv[i])));
    }
    // The array and its strings are one block, freed with a single call, and only after the loop
    // has converted the strings.
    LocalFree(wargv);
    // Three entries come before the test's own arguments: the program path, "-" and "args". The
    // argument at index 6 of the list above is therefore expect[9], and the last one, index 8, is
    // expect[11].
    ASSERT_EQ(wargc, static_cast<int>(args.size()) + 3);
    EXPECT_EQ(value(report, "argc"), std::to_string(wargc));
    EXPECT_EQ(values(report, "arg"), expect);
    EXPECT_EQ(value(report, "argv_terminated"), "1");
    // The replacement character in place of each unpaired surrogate.
    EXPECT_EQ(expect[9], hex("lone \xEF\xBF\xBD high"));
    EXPECT_EQ(expect[11], hex("high at end \xEF\xBF\xBD"));

    // Sets are compared because the order of environment entries is not part of the expectation.
    // The bytes EF BF BD are U+FFFD in UTF-8, standing where the unpaired surrogate was.
    const std::set<std::string> env_expect = {hex("KIV_TEST_VAR=" + narrow(snowman)),
                                              hex("KIV_TEST_BAD=x\xEF\xBF\xBDy")};
    const std::vector<std::string> env = values(report, "env");
    const std::vector<std::string> environ_entries = values(report, "environ");
    EXPECT_EQ(std::set<std::string>(env.begin(), env.end()), env_expect);
    EXPECT_EQ(std::set<std::string>(environ_entries.begin(), environ_entries.end()), env_expect)
        << "the run-time's environment array is the UTF-8 one";
    EXPECT_EQ(value(report, "wenviron_null"), "1");
    // A second call only counts: it converts nothing and leaves the
    // arguments alone.
    EXPECT_EQ(value(report, "second"), "0 -7 1");
}

TEST(DebugLog, RacingFirstUseAndTheLineForms) {
    // Eight threads write 50 lines each, all racing for the first use of the trace, which makes
    // the 400 lines expected below. The child must be fresh, as a first use happens once per
    // process.
    const kiv_test::ChildResult r = kiv_test::run_helper(L"dbglog 8 50");
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    const auto report = report_of(r.output);
    // "log <hex of the module path> <pid>": the file is the path, "." and
    // the process identifier.
    std::istringstream log_line(value(report, "log"));
    std::string path_hex;
    unsigned long pid = 0;
    log_line >> path_hex >> pid;
    std::string path;
    // Turns each pair of hex digits back into a byte, "41" into "A". The path travels as hex
    // because it may hold spaces, at which the extraction above would stop.
    for (std::size_t i = 0; i + 1 < path_hex.size(); i += 2) {
        path += static_cast<char>(std::stoi(path_hex.substr(i, 2), nullptr, 16));
    }
    const std::string file = path + "." + std::to_string(pid);
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in.good()) << "no trace file " << file;
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    // The file is closed first, since Windows does not delete it while this stream has it open,
    // and removed before the checks so that a failing one leaves no file behind.
    DeleteFileA(file.c_str());

    const std::vector<std::string> lines = lines_of(text.str());
    // 400 racing lines, four pair lines and two over-long ones make 406. The test stops on any
    // other number, because the last six are picked by position below.
    ASSERT_EQ(lines.size(), 8u * 50 + 4 + 1 + 1);
    // After the first field come the sequence number and the thread, each as eight hex digits. The
    // whole line must match, so two lines run together or one torn apart are not counted.
    const std::regex plain(R"(^([0-9A-Fa-fx]+) ([0-9a-f]{8}) ([0-9a-f]{8}) race\(\) helper\.c:(\d+)$)");
    std::set<unsigned long> seqs;
    std::map<std::string, int> per_thread;
    int race_lines = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, plain)) {
            ++race_lines;
            seqs.insert(std::stoul(m[2].str(), nullptr, 16));
            ++per_thread[m[3].str()];
        }
    }
    EXPECT_EQ(race_lines, 400) << "every racing line is whole and on its own";
    // 400 different numbers with 1 as the lowest and 400 as the highest leave no room for a gap,
    // so the three checks together prove an unbroken sequence.
    EXPECT_EQ(seqs.size(), 400u) << "sequence numbers are unique";
    EXPECT_EQ(*seqs.begin(), 1u);
    EXPECT_EQ(*seqs.rbegin(), 400u);
    EXPECT_EQ(per_thread.size(), 8u);

    // The pair forms: a wait result of 2 picks the third handle; an abandoned
    // wait and a timeout relabel the line; other descriptions stay.
    const std::vector<std::string> tail(lines.end() - 6, lines.end());
    // Brings a pair line into one form: the handle loses leading zeros and a "0x" and is put in
    // lower case, as run-times print pointers differently, and the sequence number and thread are
    // dropped. Both "00003330" and "0x3330" end as "3330".
    auto handle_and_desc = [](const std::string &line) {
        std::smatch m;
        static const std::regex pair(
            R"(^0*(?:x)?([0-9A-Fa-f]+) [0-9a-f]{8} [0-9a-f]{8} (\w+)\(([^)]*)\) (\S+)$)");
        // A line of another form is returned cut to 80 characters, so the failed comparison shows
        // what was really there.
        if (!std::regex_match(line, m, pair)) {
            return std::string("(unparsed) ") + line.substr(0, 80);
        }
        std::string h = m[1].str();
        for (char &c : h) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return h + " " + m[2].str() + "(" + m[3].str() + ") " + m[4].str();
    };
    EXPECT_EQ(handle_and_desc(tail[0]), "3330 wait(Signaled) pairs.c:1");
    EXPECT_EQ(handle_and_desc(tail[1]), "2220 wait(Other) pairs.c:1");
    EXPECT_EQ(handle_and_desc(tail[2]), "2220 wait(Abandoned) pairs.c:2");
    EXPECT_EQ(handle_and_desc(tail[3]), "1110 wait(Timed Out) pairs.c:3");
    // Over-long lines are cut to 1023 bytes, newline included.
    EXPECT_EQ(tail[4].size(), 1022u);
    // The 1023 bytes include the newline, which lines_of has removed, so 1022 remain.
    EXPECT_EQ(tail[5].size(), 1022u);
    // The long run of x shows that the cut line still carries its message and was not merely
    // filled up to the length.
    EXPECT_NE(tail[4].find(std::string(900, 'x')), std::string::npos);
}

}  // namespace
