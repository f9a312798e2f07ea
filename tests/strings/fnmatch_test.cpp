// File-name patterns: the documented edge cases, a differential test against
// a small recursive matcher written for clarity rather than speed
// (fnmatch_reference.h), and, in
// the native build, the C library's own fnmatch where the two are meant to
// agree.
#include <random>
#include <string>

#include "fnmatch_reference.h"
#include "kiv_test.h"

#if defined(KIV_NATIVE_BUILD)
#include <fnmatch.h>
#endif

namespace {

using kiv_test::printable;

// The random tests below draw flags as rng() & 15, so they reach all sixteen combinations only
// while these four constants occupy the low four bits. A flag with a higher value would need a
// wider mask there.
constexpr int NOESC = KIV_FNM_NOESCAPE;
constexpr int PATH = KIV_FNM_PATHNAME;
constexpr int PERIOD = KIV_FNM_PERIOD;
constexpr int CASE = KIV_FNM_CASE_BLIND;

TEST(Fnmatch, EdgeCases) {
    struct Case {
        const char *pattern;
        const char *string;
        int flags;
        bool match;
    };
    // Neighbouring rows often differ in one flag or one character, so that a failure points at a
    // single rule. "*ab" against "aab" needs the star to retry: taken as empty, it lets "a" match
    // but then "b" meets the second "a", so the star must grow by one. An unclosed bracket is
    // literal text, which is why "[ab" matches "[ab" but not "a". A "]" placed first in a set and
    // a "-" placed last are members of it, and the reversed range "[z-a]" matches nothing.
    const Case cases[] = {
        {"*", "", 0, true},
        {"", "", 0, true},
        {"", "a", 0, false},
        {"a", "", 0, false},
        {"*.c", "a.c", 0, true},
        {"*.c", ".c", 0, true},
        {"*.c", ".c", PERIOD, false},
        {".*", ".c", PERIOD, true},
        {"\\.*", ".c", PERIOD, true},
        {"\\.*", ".c", PERIOD | NOESC, false},
        {"?c", ".c", PERIOD, false},
        {"[.]c", ".c", PERIOD, false},
        {"*", "a/b", PATH, false},
        {"*/b", "a/b", PATH, true},
        {"a?b", "a/b", PATH, false},
        {"a[/]b", "a/b", PATH, false},
        {"a[/]b", "a[/]b", PATH, true},  // the malformed "[" is literal and "/" separates in both
        {"a?b", "a/b", 0, true},
        {"a[/]b", "a/b", 0, true},
        {"*", "a/b", 0, true},
        {"*/*", "a/.b", PATH | PERIOD, false},
        {"*/.*", "a/.b", PATH | PERIOD, true},
        {"*", ".a/b", PERIOD, false},
        {"*b", "a/.b", PERIOD, true},  // without slash mode only the string's start counts
        {"a\\/b", "a/b", PATH, true},
        {"a/", "a/", PATH, true},
        {"a/*", "a/", PATH, true},
        {"a", "a/", PATH, false},
        {"a/", "a", PATH, false},
        {"a//b", "a//b", PATH, true},
        {"a/b", "a//b", PATH, false},
        {"[a-c]x", "bx", 0, true},
        {"[!a-c]x", "bx", 0, false},
        {"[!a-c]x", "dx", 0, true},
        {"[^a-c]x", "dx", 0, true},
        {"[]]", "]", 0, true},
        {"[!]]", "]", 0, false},
        {"[!]]", "x", 0, true},
        {"[a-]", "-", 0, true},
        {"[a-]", "a", 0, true},
        {"[a-]", "b", 0, false},
        {"[ab", "[ab", 0, true},
        {"[ab", "a", 0, false},
        {"[ab", "b", 0, false},
        {"[\\]]", "]", 0, true},
        {"[\\", "[\\", 0, true},
        {"[a-\\z]", "m", 0, true},
        {"[z-a]", "m", 0, false},
        {"[\x80-\xff]", "\xc3", 0, true},
        {"[\x01-\x7f]", "\xc3", 0, false},
        {"[\xff-\x01]", "\x80", 0, false},
        {"\\*", "*", 0, true},
        {"\\*", "a", 0, false},
        {"\\*", "\\", NOESC, true},
        {"\\*", "\\abc", NOESC, true},
        {"\\*", "*", NOESC, false},
        {"abc\\", "abc\\", 0, true},
        {"ABC", "abc", CASE, true},
        {"abc", "ABC", CASE, true},
        {"ABC", "abc", 0, false},
        {"[A-C]", "b", CASE, true},
        {"[a-c]", "B", CASE, true},
        {"[A-C]", "b", 0, false},
        {"[!A-C]", "b", CASE, false},
        {"*X*", "axb", CASE, true},
        {"\xc3\x89", "\xc3\xa9", CASE, false},  // only ASCII letters fold
        {"*a*b*c*", "xaxbxcx", 0, true},
        {"*a*b*c*", "xaxcxbx", 0, false},
        {"*ab", "aab", 0, true},
        {"*abc", "ab", 0, false},
        {"a*b?", "ab", 0, false},
        {"a*b?", "axxbc", 0, true},
        {"*?", "", 0, false},
        {"?*", "a", 0, true},
        {"a?*", "a", 0, false},
        {"**a", "a", 0, true},
        {"*[ab]*", "xxbxx", 0, true},
        {"*[ab]", "xxc", 0, false},
        {"a*", "a", 0, true},
        {"*/*/*", "a/b/c", PATH, true},
        {"*/*", "a/b/c", PATH, false},
        {"a/*/c", "a/bb/c", PATH, true},
        {"a/*c/d", "a/xxc/d", PATH, true},
        {"/", "x", PATH, false},
        {"?", "/", PATH, false},
    };
    for (const Case &c : cases) {
        // All rows share one expectation, so this trace is what identifies the failing row.
        // Patterns contain control and non-ASCII bytes, hence printable().
        SCOPED_TRACE(printable(c.pattern) + " ~ " + printable(c.string) + " flags " +
                     std::to_string(c.flags));
        // The exact code is compared, so a non-zero result other than KIV_FNM_NOMATCH also fails.
        EXPECT_EQ(kiv_fnmatch(c.pattern, c.string, c.flags), c.match ? 0 : KIV_FNM_NOMATCH);
    }
}

TEST(Fnmatch, WildcardTest) {
    struct Case {
        const char *pattern;
        // Compared directly with the return value, so a true answer must be exactly 1, not merely
        // non-zero.
        int wild;
    };
    // A bracket counts as a wildcard only when it is closed: "[a]" gives 1 and "[a" gives 0. In
    // "[\\]" the backslash escapes the "]", which leaves the bracket open. In "\\\\*" the first
    // backslash escapes the second, so the star stays active. "x[]" is expected to give 1,
    // although the matcher takes a "]" right after "[" as a member of the set.
    const Case cases[] = {
        {"a*", 1},    {"[a]", 1},  {"a]", 0},  {"\\*", 0},    {"abc\\", 0}, {"", 0},
        {"abc", 0},   {"a?", 1},   {"[", 0},   {"[a", 0},     {"\\[a]", 0}, {"[\\]", 0},
        {"\\\\*", 1}, {"a]b[", 0}, {"x[]", 1}, {"\\?\\*", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.pattern));
        EXPECT_EQ(kiv_fnmatch_test(c.pattern), c.wild);
    }
}

// Returns zero to max_len characters, both ends included. Repeating a character in the alphabet
// raises its odds: "*" appears twice among the 15 pattern characters of the reference test, so it
// is drawn twice as often as "a". The alphabet must not be empty, since size() - 1 would wrap
// round and the index would run out of range.
std::string random_text(std::mt19937 &rng, const std::string &alphabet, size_t max_len) {
    std::uniform_int_distribution<size_t> len(0, max_len);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s;
    for (size_t n = len(rng); n > 0; --n) {
        s += alphabet[pick(rng)];
    }
    return s;
}

TEST(Fnmatch, AgreesWithReference) {
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may give other values in another one.
    std::mt19937 rng(20240601);
    const std::string pattern_chars = "ab*?*[]!^-\\/.Ac";
    const std::string string_chars = "abAB/.-]\\[c*";
    int matches = 0;
    for (int round = 0; round < 60000; ++round) {
        const int flags = static_cast<int>(rng() & 15);
        std::string p = random_text(rng, pattern_chars, 9);
        std::string s = random_text(rng, string_chars, 9);
        if (round % 3 == 0) {
            // Derive the string from the pattern so that matches are common.
            s.clear();
            for (char c : p) {
                // Ordinary characters are copied, and each special one becomes nothing, "a" or
                // "b". Thus "a*b" yields "ab", "aab" or "abb", which all match, while "a?" may
                // yield "a", which does not.
                if (c != '*' && c != '?' && c != '[' && c != ']' && c != '\\' && c != '!') {
                    s += c;
                } else if (rng() & 1) {
                    s += "ab"[rng() & 1];
                }
            }
        }
        const bool want = kiv_test::FnmatchReference(flags).match(p, s);
        // Neither alphabet contains a NUL, so c_str() hands over the whole text that the reference
        // saw.
        const int got = kiv_fnmatch(p.c_str(), s.c_str(), flags);
        matches += want;
        if (got != (want ? 0 : KIV_FNM_NOMATCH)) {
            ADD_FAILURE() << "pattern " << printable(p) << " string " << printable(s) << " flags " << flags
                          << ": reference says " << want;
            // One mismatch is enough to work from, and stopping avoids thousands of similar
            // reports. The match count may then also fall short below, as a consequence and not as
            // a separate problem.
            break;
        }
    }
    EXPECT_GT(matches, 5000);  // the test exercises matches, not only failures
}

// Many stars over a long string: no recursion, no blow-up.
TEST(Fnmatch, LongInputs) {
    std::string s(20000, 'a');
    std::string p;
    for (int i = 0; i < 200; ++i) {
        p += "*a";
    }
    // The 200 literal "a"s use 200 characters and the stars absorb the other 19800.
    EXPECT_EQ(kiv_fnmatch(p.c_str(), s.c_str(), 0), 0);
    // The string has no "b", so every way of placing the stars fails. Plain backtracking would try
    // a vast number of them before giving up.
    EXPECT_EQ(kiv_fnmatch((p + "b").c_str(), s.c_str(), 0), KIV_FNM_NOMATCH);
    std::string deep;
    for (int i = 0; i < 5000; ++i) {
        deep += "a/";
    }
    std::string deep_pattern;
    for (int i = 0; i < 5000; ++i) {
        deep_pattern += "*/";
    }
    // In slash mode a star cannot cross "/", so each of the 5000 stars takes exactly one "a".
    EXPECT_EQ(kiv_fnmatch(deep_pattern.c_str(), deep.c_str(), PATH), 0);
    // The pattern ends in "/" and the string in "x", so the mismatch shows only after all 5000
    // components have matched.
    EXPECT_EQ(kiv_fnmatch(deep_pattern.c_str(), (deep + "x").c_str(), PATH), KIV_FNM_NOMATCH);
}

#if defined(KIV_NATIVE_BUILD)
// The C library's fnmatch agrees on the common language: ASCII, no
// character classes or collating symbols ("[:", "[=", "[."), no backslash at
// the end of the pattern (an error there) and no "/" inside brackets, whose
// treatment in slash mode differs between implementations.
TEST(Fnmatch, AgreesWithCLibrary) {
    std::mt19937 rng(77);
    // "^" is left out because POSIX does not specify "[^". ":" and "=" are absent too, so of the
    // bracket symbols only "[." has to be filtered out below.
    const std::string pattern_chars = "ab*?[]!-\\/.A";
    const std::string string_chars = "abAB/.-]\\";
    int compared = 0;
    for (int round = 0; round < 40000; ++round) {
        const int flags = static_cast<int>(rng() & 15);
        const std::string p = random_text(rng, pattern_chars, 8);
        const std::string s = random_text(rng, string_chars, 8);
        // This also drops patterns ending in an escaped backslash, which costs a little coverage
        // but no correctness.
        if (!p.empty() && p.back() == '\\') {
            continue;
        }
        bool skip = p.find("[.") != std::string::npos;
        for (size_t open = p.find('['); !skip && open != std::string::npos; open = p.find('[', open + 1)) {
            // The search starts two past "[" because a "]" directly after it is a member: in
            // "[]/]" the closing bracket is at 3 and the slash at 2, so the pattern is skipped.
            // "[a]/" is kept, as its slash follows the close. A start beyond the end just gives
            // npos.
            const size_t close = p.find(']', open + 2);
            const size_t slash = p.find('/', open);
            skip = slash != std::string::npos && (close == std::string::npos || slash < close);
        }
        if (skip) {
            continue;
        }
        // Flags are translated one by one, so the two libraries need not share values.
        int libc_flags = 0;
        libc_flags |= (flags & NOESC) ? FNM_NOESCAPE : 0;
        libc_flags |= (flags & PATH) ? FNM_PATHNAME : 0;
        libc_flags |= (flags & PERIOD) ? FNM_PERIOD : 0;
        libc_flags |= (flags & CASE) ? FNM_CASEFOLD : 0;
        // Only zero against non-zero is compared, because the non-zero codes belong to different
        // libraries.
        const bool want = fnmatch(p.c_str(), s.c_str(), libc_flags) == 0;
        const bool got = kiv_fnmatch(p.c_str(), s.c_str(), flags) == 0;
        ++compared;
        if (want != got) {
            ADD_FAILURE() << "pattern " << printable(p) << " string " << printable(s) << " flags " << flags
                          << ": C library says " << want;
            break;
        }
    }
    // Guards against filters that discard too much: over half of the 40000 rounds must reach the
    // comparison.
    EXPECT_GT(compared, 20000);
}
#endif

}  // namespace
