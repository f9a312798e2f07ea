// Escaping and unescaping: exact outputs, the measuring and writing passes,
// the pool forms' "same pointer when nothing changes" contract, round trips
// over random bytes, and outside references where one exists (the POSIX
// shell, the WHATWG form-urlencoded serializer, the RFC 3986 path grammar,
// the C library's hexadecimal printing).
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kiv_test.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using kiv_test::PoolTest;

using kiv_test::printable;

// One call of a buffer form, measured and then written into a buffer of
// exactly the measured size with a guard byte behind it.
struct Result {
    kiv_status_t status;
    std::string text;  // without the terminating NUL
    kiv_size_t len;    // the reported length
};

template <typename Fn>
Result run(Fn fn) {
    Result r{};
    kiv_size_t measured = 0;
    r.status = fn(nullptr, &measured);
    if (r.status != KIV_SUCCESS && r.status != KIV_NOTFOUND && r.status != KIV_EINVAL &&
        r.status != KIV_BADCH) {
        return r;
    }
    EXPECT_GE(measured, 1u);
    std::vector<char> buf(measured + 1, '\x5a');
    kiv_size_t written = 0;
    EXPECT_EQ(fn(buf.data(), &written), r.status);
    EXPECT_EQ(written, measured);
    EXPECT_EQ(buf[measured - 1], '\0') << "the result fills the measured length exactly";
    EXPECT_EQ(buf[measured], '\x5a') << "nothing is written past the measured length";
    r.text.assign(buf.data(), measured - 1);
    r.len = measured;
    return r;
}

Result shell(const std::string &s) {
    return run([&](char *d, kiv_size_t *n) { return kiv_escape_shell(d, s.c_str(), -1, n); });
}
Result url(const std::string &s, const char *forbid = nullptr, const char *reserved = nullptr, int plus = 0) {
    return run([&](char *d, kiv_size_t *n) {
        return kiv_unescape_url(d, s.c_str(), -1, forbid, reserved, plus, n);
    });
}
Result segment(const std::string &s) {
    return run([&](char *d, kiv_size_t *n) { return kiv_escape_path_segment(d, s.c_str(), -1, n); });
}
Result path(const std::string &s, int partial) {
    return run([&](char *d, kiv_size_t *n) { return kiv_escape_path(d, s.c_str(), -1, partial, n); });
}
Result urlencoded(const std::string &s) {
    return run([&](char *d, kiv_size_t *n) { return kiv_escape_urlencoded(d, s.c_str(), -1, n); });
}
Result entity(const std::string &s, int toasc) {
    return run([&](char *d, kiv_size_t *n) { return kiv_escape_entity(d, s.c_str(), -1, toasc, n); });
}
Result unentity(const std::string &s) {
    return run([&](char *d, kiv_size_t *n) { return kiv_unescape_entity(d, s.c_str(), -1, n); });
}
Result echo(const std::string &s, int quote) {
    return run([&](char *d, kiv_size_t *n) { return kiv_escape_echo(d, s.c_str(), -1, quote, n); });
}

std::string random_bytes(std::mt19937 &rng, int min_byte, std::size_t max_len) {
    std::uniform_int_distribution<std::size_t> len(0, max_len);
    std::uniform_int_distribution<int> byte(min_byte, 255);
    std::string s(len(rng), '\0');
    for (char &c : s) {
        c = static_cast<char>(byte(rng));
    }
    return s;
}

// Text with many of the characters the transformations care about.
std::string random_text(std::mt19937 &rng, std::size_t max_len) {
    static const char alphabet[] = "aZ09 \t\r\n#%&;<>\"'/:?+=~\\$`!*()[]{}|^@,.-_\x01\x7f\x80\xe9\xff";
    std::uniform_int_distribution<std::size_t> len(0, max_len);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string s(len(rng), '\0');
    for (char &c : s) {
        c = alphabet[pick(rng)];
    }
    return s;
}

using EscapeTest = PoolTest;

// ---------------------------------------------------------------------------
// Shell

// The shell's own reading of a word: a backslash quotes the next character;
// any other character that the POSIX shell treats specially at this point
// (a blank, an operator, a quote, an expansion, a pattern, a comment or the
// home-directory tilde) must not appear unquoted in the result.
std::string shell_word(const std::string &escaped, bool *single_word) {
    static const std::string special = " \t\n\r|&;<>()$`\\\"'*?[]#~{}^%";
    std::string word;
    *single_word = true;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '\\' && i + 1 < escaped.size()) {
            word += escaped[++i];
        } else {
            if (special.find(c) != std::string::npos) {
                *single_word = false;
            }
            word += c;
        }
    }
    return word;
}

TEST_F(EscapeTest, ShellExactOutputs) {
    struct Case {
        const char *in;
        kiv_status_t status;
        const char *out;
    };
    const Case cases[] = {
        {"abc", KIV_NOTFOUND, "abc"},
        {"", KIV_NOTFOUND, ""},
        {"a;b", KIV_SUCCESS, "a\\;b"},
        {"\"$%&'()*;<>?[\\]^`{|}~", KIV_SUCCESS,
         "\\\"\\$\\%\\&\\'\\(\\)\\*\\;\\<\\>\\?\\[\\\\\\]\\^\\`\\{\\|\\}\\~"},
        // Space, tab and '#' keep the result one word.
        {"x -rf", KIV_SUCCESS, "x\\ -rf"},
        {"a\tb", KIV_SUCCESS, "a\\\tb"},
        {"#x", KIV_SUCCESS, "\\#x"},
        // A line break is never passed to the command line: it becomes an
        // escaped space, so the word is not split there either.
        {"a\nb", KIV_SUCCESS, "a\\ b"},
        {"a\r\nb", KIV_SUCCESS, "a\\ \\ b"},
        {"-_.,:=+@!/\x01\x7f\xe9", KIV_NOTFOUND, "-_.,:=+@!/\x01\x7f\xe9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.in));
        const Result r = shell(c.in);
        EXPECT_KIV_STATUS(c.status, r.status);
        EXPECT_EQ(r.text, c.out);
        EXPECT_EQ(r.len, std::strlen(c.out) + 1);
    }

    // A count stops before the NUL; a null source is an empty result.
    char buf[8];
    kiv_size_t len = 0;
    EXPECT_KIV_STATUS(KIV_SUCCESS, kiv_escape_shell(buf, "a;b;c", 2, &len));
    EXPECT_STREQ(buf, "a\\;");
    EXPECT_EQ(len, 4u);
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_escape_shell(buf, nullptr, -1, &len));
    EXPECT_EQ(len, 1u);
    EXPECT_STREQ(buf, "");
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_escape_shell(nullptr, "abc", -1, nullptr));

    const char *plain = "abc";
    EXPECT_EQ(kiv_pescape_shell(pool, plain), plain);
    EXPECT_STREQ(kiv_pescape_shell(pool, "a;b"), "a\\;b");
    EXPECT_EQ(kiv_pescape_shell(pool, nullptr), nullptr);
}

TEST_F(EscapeTest, ShellResultIsOneWordThatReadsBackAsTheInput) {
    std::mt19937 rng(4501);
    for (int i = 0; i < 2000; ++i) {
        const std::string s = i % 2 ? random_text(rng, 40) : random_bytes(rng, 1, 40);
        SCOPED_TRACE(printable(s));
        const Result r = shell(s);
        bool single = false;
        std::string expected = s;
        for (char &c : expected) {
            if (c == '\r' || c == '\n') {
                c = ' ';
            }
        }
        EXPECT_EQ(shell_word(r.text, &single), expected);
        EXPECT_TRUE(single);
        EXPECT_EQ(r.status == KIV_SUCCESS, r.text != s);
    }
}

#ifndef _WIN32
// The POSIX shell itself reads the escaped words back (native build only:
// under Wine the Unix shell's output cannot be collected through a pipe).
TEST_F(EscapeTest, ShellOracleReadsTheWordsBack) {
    std::mt19937 rng(4502);
    for (int i = 0; i < 50; ++i) {
        // An empty word cannot be written without quotes; it vanishes.
        const std::string s = "w" + random_text(rng, 30);
        const char *escaped = kiv_pescape_shell(pool, s.c_str());
        const std::string script = "printf '[%s]' " + std::string(escaped) + " x";
        FILE *sh = popen(script.c_str(), "r");
        ASSERT_NE(sh, nullptr);
        std::string out;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), sh)) > 0) {
            out.append(buf, n);
        }
        pclose(sh);
        std::string expected = s;
        for (char &c : expected) {
            if (c == '\r' || c == '\n') {
                c = ' ';
            }
        }
        SCOPED_TRACE(printable(s) + " -> " + printable(escaped));
        EXPECT_EQ(out, "[" + expected + "][x]");
    }
}
#else
TEST_F(EscapeTest, ShellOracleReadsTheWordsBack) {
    GTEST_SKIP() << "the POSIX shell oracle runs in the native build (test_core): under Wine a Unix "
                    "child's output cannot be collected through a pipe";
}
#endif

// ---------------------------------------------------------------------------
// URL unescaping

TEST_F(EscapeTest, UrlUnescapeExactOutputs) {
    struct Case {
        const char *in;
        const char *forbid;
        const char *reserved;
        int plus;
        kiv_status_t status;
        std::string out;
    };
    const Case cases[] = {
        {"a%20b", nullptr, nullptr, 0, KIV_SUCCESS, "a b"},
        {"%41%4a%4A%7e", nullptr, nullptr, 0, KIV_SUCCESS, "AJJ~"},
        {"abc", nullptr, nullptr, 0, KIV_NOTFOUND, "abc"},
        {"a+b", nullptr, nullptr, 1, KIV_SUCCESS, "a b"},
        {"a+b", nullptr, nullptr, 0, KIV_NOTFOUND, "a+b"},
        {"%2B", nullptr, nullptr, 1, KIV_SUCCESS, "+"},
        {"a%2", nullptr, nullptr, 0, KIV_EINVAL, "a%2"},
        {"%zz%41", nullptr, nullptr, 0, KIV_EINVAL, "%zzA"},
        {"%", nullptr, nullptr, 0, KIV_EINVAL, "%"},
        {"a%00b", nullptr, nullptr, 0, KIV_BADCH, std::string("a\0b", 3)},
        {"a%2Fb", "/", nullptr, 0, KIV_BADCH, "a/b"},
        {"a%2Fb", nullptr, "/", 0, KIV_NOTFOUND, "a%2Fb"},
        {"a%2Fb%20", nullptr, "/", 0, KIV_SUCCESS, "a%2Fb "},
        // A bad escape takes precedence over a forbidden byte.
        {"%2F%2", "/", nullptr, 0, KIV_EINVAL, "/%2"},
        {"%e9%FF", nullptr, nullptr, 0, KIV_SUCCESS, "\xe9\xff"},
        {"%e9", "\xe9", nullptr, 0, KIV_BADCH, "\xe9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.in));
        const Result r = url(c.in, c.forbid, c.reserved, c.plus);
        EXPECT_KIV_STATUS(c.status, r.status);
        EXPECT_EQ(r.text, c.out);
    }

    EXPECT_STREQ(kiv_punescape_url(pool, "a%20b", nullptr, nullptr, 0), "a b");
    EXPECT_EQ(kiv_punescape_url(pool, "a%2", nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(kiv_punescape_url(pool, "a%00b", nullptr, nullptr, 0), nullptr);
    const char *reserved = "a%2Fb";
    EXPECT_EQ(kiv_punescape_url(pool, reserved, nullptr, "/", 0), reserved);
    const char *plain = "plain";
    EXPECT_EQ(kiv_punescape_url(pool, plain, nullptr, nullptr, 1), plain);
    EXPECT_EQ(kiv_punescape_url(pool, nullptr, nullptr, nullptr, 0), nullptr);
    kiv_size_t len = 0;
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_unescape_url(nullptr, nullptr, -1, nullptr, nullptr, 0, &len));
}

TEST_F(EscapeTest, UrlUnescapeStopsAtTheCount) {
    // The escape is cut by the count: the "F" behind it must not be read.
    const char text[] = "a%2F";
    char buf[8];
    kiv_size_t len = 0;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_unescape_url(buf, text, 3, nullptr, nullptr, 0, &len));
    EXPECT_STREQ(buf, "a%2");
    EXPECT_EQ(len, 4u);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_unescape_url(buf, text, 2, nullptr, nullptr, 0, &len));
    EXPECT_STREQ(buf, "a%");
    EXPECT_KIV_STATUS(KIV_SUCCESS, kiv_unescape_url(buf, text, 4, nullptr, nullptr, 0, &len));
    EXPECT_STREQ(buf, "a/");
    EXPECT_EQ(len, 3u);
    // A NUL inside the count ends the source as well.
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_unescape_url(buf,
                                                   "%4\0"
                                                   "1",
                                                   4, nullptr, nullptr, 0, &len));
    EXPECT_STREQ(buf, "%4");
}

// ---------------------------------------------------------------------------
// Path segments, paths and form-urlencoding

TEST_F(EscapeTest, PathAndFormExactOutputs) {
    EXPECT_EQ(segment("a/b").text, "a%2fb");
    EXPECT_EQ(segment("a b\"#%;<>?[\\]^`{|}").text, "a%20b%22%23%25%3b%3c%3e%3f%5b%5c%5d%5e%60%7b%7c%7d");
    EXPECT_EQ(segment("\x01\x1f\x7f\x80\xff").text, "%01%1f%7f%80%ff");
    EXPECT_KIV_STATUS(KIV_NOTFOUND, segment("az09-._~!$&'()*+,=:@").status);

    EXPECT_EQ(path("c:/x", 0).text, "./c:/x");
    EXPECT_EQ(path("c:x", 0).text, "./c:x");
    EXPECT_EQ(path("x/c:y", 0).text, "x/c:y");
    EXPECT_KIV_STATUS(KIV_NOTFOUND, path("x/c:y", 0).status);
    EXPECT_EQ(path("c:/x", 1).text, "c:/x");
    EXPECT_EQ(path("a b", 0).text, "a%20b");
    EXPECT_EQ(path("/a/b?c", 0).text, "/a/b%3fc");
    // The colon test sees only the counted part.
    char buf[16];
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_escape_path(buf, "ab:c", 2, 0, nullptr));
    EXPECT_STREQ(buf, "ab");

    EXPECT_EQ(urlencoded("a b&c").text, "a+b%26c");
    EXPECT_EQ(urlencoded("~").text, "%7e");
    EXPECT_KIV_STATUS(KIV_NOTFOUND, urlencoded("aZ09*-._").status);

    const char *plain = "abc/def";
    const char *drive = "c:/x";
    EXPECT_EQ(kiv_pescape_path(pool, drive, 1), drive);
    EXPECT_EQ(kiv_pescape_path(pool, plain, 0), plain);
    EXPECT_STREQ(kiv_pescape_path(pool, "c:/x", 0), "./c:/x");
    EXPECT_STREQ(kiv_pescape_path(pool, "a b", 0), "a%20b");
    const char *seg = "abc";
    EXPECT_EQ(kiv_pescape_path_segment(pool, seg), seg);
    EXPECT_STREQ(kiv_pescape_path_segment(pool, "a/b"), "a%2fb");
    const char *form = "a.b";
    EXPECT_EQ(kiv_pescape_urlencoded(pool, form), form);
    EXPECT_STREQ(kiv_pescape_urlencoded(pool, "a b&c"), "a+b%26c");
    EXPECT_STREQ(kiv_pescape_urlencoded(pool, "~"), "%7e");
}

// The form-urlencoded serializer of the WHATWG URL standard leaves exactly
// the ASCII letters and digits and "*-._" alone and turns a space into "+";
// everything else is percent-encoded (we write lower-case digits).
TEST_F(EscapeTest, UrlencodedAgreesWithTheWhatwgSerializer) {
    for (int c = 1; c < 256; ++c) {
        const std::string in(1, static_cast<char>(c));
        std::string expected;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            std::strchr("*-._", c) != nullptr) {
            expected = in;
        } else if (c == ' ') {
            expected = "+";
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02x", c);
            expected = hex;
        }
        SCOPED_TRACE(c);
        EXPECT_EQ(urlencoded(in).text, expected);
    }
}

// What the path escapers leave unescaped is, by RFC 3986, allowed in a path
// segment (pchar) or, for whole paths, is a "/"; what they escape is not
// allowed there, apart from ";", which older URL rules reserve.
TEST_F(EscapeTest, PathEscapesAgreeWithRfc3986) {
    auto pchar = [](int c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               std::strchr("-._~!$&'()*+,=:@", c) != nullptr;
    };
    for (int c = 1; c < 256; ++c) {
        const std::string in(1, static_cast<char>(c));
        SCOPED_TRACE(c);
        EXPECT_EQ(segment(in).status == KIV_NOTFOUND, pchar(c));
        EXPECT_EQ(path(in, 1).status == KIV_NOTFOUND, pchar(c) || c == '/');
    }
}

// ---------------------------------------------------------------------------
// Entities

TEST_F(EscapeTest, EntityExactOutputs) {
    EXPECT_EQ(entity("<a href='x'>", 0).text, "&lt;a href='x'&gt;");
    EXPECT_EQ(entity("\"&", 0).text, "&quot;&amp;");
    EXPECT_KIV_STATUS(KIV_NOTFOUND, entity("abc \xe9", 0).status);
    EXPECT_EQ(entity("\xe9", 1).text, "&#233;");
    EXPECT_EQ(entity("\x80\xff", 1).text, "&#128;&#255;");
    EXPECT_EQ(entity("\x7f", 1).text, "\x7f");

    struct Case {
        const char *in;
        kiv_status_t status;
        std::string out;
    };
    const Case cases[] = {
        {"&lt;&#65;&eacute;&bogus;", KIV_SUCCESS, "<A\xe9&bogus;"},
        {"&#0;", KIV_SUCCESS, ""},
        {"&#13;x", KIV_SUCCESS, "x"},
        {"&#x41;", KIV_SUCCESS, ""},
        {"&#;", KIV_SUCCESS, ""},
        {"&#9;&#10;&#32;&#126;&#161;&#255;", KIV_SUCCESS, "\t\n ~\xa1\xff"},
        {"&#127;&#160;&#256;&#31;", KIV_SUCCESS, ""},
        {"&#0065;", KIV_SUCCESS, "A"},
        // No wrap-around: 2^32 + 33 is not "!".
        {"&#4294967329;", KIV_SUCCESS, ""},
        {"&#99999999999999999999999;x", KIV_SUCCESS, "x"},
        {"&amp", KIV_NOTFOUND, "&amp"},
        {"&amp;lt;", KIV_SUCCESS, "&lt;"},
        {"&lt &gt;", KIV_SUCCESS, "&lt >"},
        {"&Lt;&LT;", KIV_NOTFOUND, "&Lt;&LT;"},
        {"&;&a;&abcdefg;", KIV_NOTFOUND, "&;&a;&abcdefg;"},
        {"&&&;", KIV_NOTFOUND, "&&&;"},
        {"&apos;", KIV_NOTFOUND, "&apos;"},
        {"&quot;&ETH;&eth;&yuml;&THORN;&Yacute;", KIV_SUCCESS, "\"\xd0\xf0\xff\xde\xdd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.in));
        const Result r = unentity(c.in);
        EXPECT_KIV_STATUS(c.status, r.status);
        EXPECT_EQ(r.text, c.out);
    }

    // The ";" must lie within the count.
    char buf[16];
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_unescape_entity(buf, "&lt;", 3, nullptr));
    EXPECT_STREQ(buf, "&lt");
    EXPECT_KIV_STATUS(KIV_SUCCESS, kiv_unescape_entity(buf, "&lt;x", 4, nullptr));
    EXPECT_STREQ(buf, "<");

    const char *plain = "a 'b'";
    EXPECT_EQ(kiv_pescape_entity(pool, plain, 1), plain);
    EXPECT_STREQ(kiv_pescape_entity(pool, "<a href='x'>", 0), "&lt;a href='x'&gt;");
    EXPECT_STREQ(kiv_pescape_entity(pool, "\xe9", 1), "&#233;");
    const char *no_entity = "&amp";
    EXPECT_EQ(kiv_punescape_entity(pool, no_entity), no_entity);
    EXPECT_STREQ(kiv_punescape_entity(pool, "&lt;&#65;&eacute;&bogus;"), "<A\xe9&bogus;");
    EXPECT_STREQ(kiv_punescape_entity(pool, "&#0;"), "");
    EXPECT_EQ(kiv_pescape_entity(pool, nullptr, 0), nullptr);
    EXPECT_EQ(kiv_punescape_entity(pool, nullptr), nullptr);
}

// The 66 names of the HTML 4 character entities for Latin-1 letters that the
// unescaper knows, with their codes (as HTML 4 defines them; the table was
// checked against Python's html.entities).
TEST_F(EscapeTest, EntityNames) {
    struct Name {
        const char *name;
        int code;
    };
    const Name names[] = {
        {"lt", 60},      {"gt", 62},      {"amp", 38},     {"ETH", 208},    {"eth", 240},    {"quot", 34},
        {"Auml", 196},   {"Euml", 203},   {"Iuml", 207},   {"Ouml", 214},   {"Uuml", 220},   {"auml", 228},
        {"euml", 235},   {"iuml", 239},   {"ouml", 246},   {"uuml", 252},   {"yuml", 255},   {"Acirc", 194},
        {"Aring", 197},  {"AElig", 198},  {"Ecirc", 202},  {"Icirc", 206},  {"Ocirc", 212},  {"Ucirc", 219},
        {"THORN", 222},  {"szlig", 223},  {"acirc", 226},  {"aring", 229},  {"aelig", 230},  {"ecirc", 234},
        {"icirc", 238},  {"ocirc", 244},  {"ucirc", 251},  {"thorn", 254},  {"Agrave", 192}, {"Aacute", 193},
        {"Atilde", 195}, {"Ccedil", 199}, {"Egrave", 200}, {"Eacute", 201}, {"Igrave", 204}, {"Iacute", 205},
        {"Ntilde", 209}, {"Ograve", 210}, {"Oacute", 211}, {"Otilde", 213}, {"Oslash", 216}, {"Ugrave", 217},
        {"Uacute", 218}, {"Yacute", 221}, {"agrave", 224}, {"aacute", 225}, {"atilde", 227}, {"ccedil", 231},
        {"egrave", 232}, {"eacute", 233}, {"igrave", 236}, {"iacute", 237}, {"ntilde", 241}, {"ograve", 242},
        {"oacute", 243}, {"otilde", 245}, {"oslash", 248}, {"ugrave", 249}, {"uacute", 250}, {"yacute", 253},
    };
    static_assert(sizeof(names) / sizeof(names[0]) == 66);
    for (const Name &n : names) {
        SCOPED_TRACE(n.name);
        const Result r = unentity(std::string("x&") + n.name + ";y");
        EXPECT_KIV_STATUS(KIV_SUCCESS, r.status);
        EXPECT_EQ(r.text, std::string("x") + static_cast<char>(n.code) + "y");
    }
}

// ---------------------------------------------------------------------------
// Echo

TEST_F(EscapeTest, EchoExactOutputs) {
    EXPECT_EQ(echo("\t", 0).text, "\\t");
    EXPECT_EQ(echo("\a\b\t\n\v\f\r\\", 0).text, "\\a\\b\\t\\n\\v\\f\\r\\\\");
    EXPECT_EQ(echo("\x7f", 0).text, "\\x7f");
    EXPECT_EQ(echo("\x01\x1b\xe9", 0).text, "\\x01\\x1b\\xe9");
    EXPECT_KIV_STATUS(KIV_NOTFOUND, echo("say \"hi\"", 0).status);
    EXPECT_EQ(echo("say \"hi\"", 0).text, "say \"hi\"");
    EXPECT_EQ(echo("say \"hi\"", 1).text, "say \\\"hi\\\"");

    const char *quoted = "\"q\"";
    EXPECT_EQ(kiv_pescape_echo(pool, quoted, 0), quoted);
    EXPECT_STREQ(kiv_pescape_echo(pool, quoted, 1), "\\\"q\\\"");
    EXPECT_STREQ(kiv_pescape_echo(pool, "\t", 0), "\\t");
}

// ---------------------------------------------------------------------------
// Hexadecimal

TEST_F(EscapeTest, HexExactOutputs) {
    const unsigned char bytes[] = {0x01, 0xAB};
    char buf[16];
    kiv_size_t len = 0;
    EXPECT_KIV_OK(kiv_escape_hex(buf, bytes, 2, 1, &len));
    EXPECT_STREQ(buf, "01:ab");
    EXPECT_EQ(len, 6u);
    EXPECT_KIV_OK(kiv_escape_hex(buf, bytes, 2, 0, &len));
    EXPECT_STREQ(buf, "01ab");
    EXPECT_EQ(len, 5u);
    EXPECT_KIV_OK(kiv_escape_hex(buf, bytes, 0, 1, &len));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(len, 1u);
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_escape_hex(buf, nullptr, 2, 0, &len));
    EXPECT_STREQ(kiv_pescape_hex(pool, bytes, 2, 1), "01:ab");
    EXPECT_EQ(kiv_pescape_hex(pool, nullptr, 2, 1), nullptr);

    struct Case {
        const char *in;
        int colon;
        kiv_status_t status;
        std::string out;
    };
    const Case cases[] = {
        {"01:ab", 1, KIV_SUCCESS, "\x01\xab"},
        {"01AB", 0, KIV_SUCCESS, "\x01\xab"},
        {"::01::ab:", 1, KIV_SUCCESS, "\x01\xab"},
        {"abc", 0, KIV_SUCCESS, "\xab"},
        {"", 0, KIV_SUCCESS, ""},
        {"0:1", 1, KIV_BADCH, ""},
        {"01:ab", 0, KIV_BADCH, ""},
        {"0g", 0, KIV_BADCH, ""},
        {"g0", 1, KIV_BADCH, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.in));
        unsigned char out[16];
        kiv_size_t n = 12345;
        EXPECT_KIV_STATUS(c.status, kiv_unescape_hex(nullptr, c.in, -1, c.colon, &n));
        if (c.status != KIV_SUCCESS) {
            EXPECT_EQ(n, 12345u) << "the length is not set on an error";
            EXPECT_EQ(kiv_punescape_hex(pool, c.in, c.colon, &n), nullptr);
            continue;
        }
        EXPECT_EQ(n, c.out.size());
        EXPECT_KIV_OK(kiv_unescape_hex(out, c.in, -1, c.colon, &n));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), c.out);
        kiv_size_t pn = 0;
        const void *p = kiv_punescape_hex(pool, c.in, c.colon, &pn);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(static_cast<const char *>(p), pn), c.out);
    }
    kiv_size_t n = 7;
    EXPECT_KIV_STATUS(KIV_NOTFOUND, kiv_unescape_hex(nullptr, nullptr, -1, 0, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(kiv_punescape_hex(pool, nullptr, 0, &n), nullptr);
    // A count that ends inside a pair leaves a lone digit.
    unsigned char out[4];
    EXPECT_KIV_OK(kiv_unescape_hex(out, "abcd", 3, 0, &n));
    EXPECT_EQ(n, 1u);
}

// The C library's "%02x" is the reference for the encoder.
TEST_F(EscapeTest, HexRoundTripAgainstPrintf) {
    std::mt19937 rng(4503);
    for (int i = 0; i < 500; ++i) {
        const std::string bytes = random_bytes(rng, 0, 64);
        const int colon = i % 2;
        std::string expected;
        for (std::size_t k = 0; k < bytes.size(); ++k) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(bytes[k]));
            if (colon && k != 0) {
                expected += ':';
            }
            expected += hex;
        }
        SCOPED_TRACE(printable(bytes));
        const Result r = run(
            [&](char *d, kiv_size_t *n) { return kiv_escape_hex(d, bytes.data(), bytes.size(), colon, n); });
        EXPECT_KIV_OK(r.status);
        EXPECT_EQ(r.text, expected);
        kiv_size_t n = 0;
        const void *back = kiv_punescape_hex(pool, r.text.c_str(), colon, &n);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(std::string(static_cast<const char *>(back), n), bytes);
    }
}

// ---------------------------------------------------------------------------
// Round trips: what escaping produces, unescaping restores.

std::string unescape_echo_model(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        switch (c) {
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            case 'v': out += '\v'; break;
            case 'f': out += '\f'; break;
            case 'r': out += '\r'; break;
            case 'x':
                out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            default: out += c; break;
        }
    }
    return out;
}

TEST_F(EscapeTest, RoundTrips) {
    std::mt19937 rng(4504);
    for (int i = 0; i < 1500; ++i) {
        const std::string s = i % 3 ? random_bytes(rng, 1, 48) : random_text(rng, 48);
        SCOPED_TRACE(printable(s));

        const Result seg = segment(s);
        EXPECT_EQ(url(seg.text).text, s);
        EXPECT_EQ(seg.text.find('/'), std::string::npos);

        const Result part = path(s, 1);
        EXPECT_EQ(url(part.text).text, s);
        const Result full = path(s, 0);
        const std::string back = url(full.text).text;
        EXPECT_TRUE(back == s || back == "./" + s);

        const Result form = urlencoded(s);
        EXPECT_EQ(url(form.text, nullptr, nullptr, 1).text, s);
        EXPECT_EQ(form.text.find(' '), std::string::npos);

        const Result ent = entity(s, 0);
        EXPECT_EQ(unentity(ent.text).text, s);
        // With to-ASCII, bytes 161-255 come back; 128-160 are among the
        // references the unescaper drops.
        std::string high_kept;
        for (char c : s) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 128 || u > 160) {
                high_kept += c;
            }
        }
        const Result ascii = entity(s, 1);
        EXPECT_EQ(unentity(ascii.text).text, high_kept);
        for (unsigned char c : ascii.text) {
            EXPECT_LT(c, 128);
        }

        for (int quote = 0; quote < 2; ++quote) {
            const Result e = echo(s, quote);
            EXPECT_EQ(unescape_echo_model(e.text), s);
        }

        // The pool forms give the same text, and the input itself exactly
        // when nothing changed.
        const char *in = s.c_str();
        const char *p = kiv_pescape_path_segment(pool, in);
        EXPECT_EQ(p == in, seg.status == KIV_NOTFOUND);
        EXPECT_EQ(std::string(p), seg.text);
        p = kiv_pescape_urlencoded(pool, in);
        EXPECT_EQ(p == in, form.status == KIV_NOTFOUND);
        EXPECT_EQ(std::string(p), form.text);
        p = kiv_pescape_entity(pool, in, 1);
        EXPECT_EQ(p == in, ascii.status == KIV_NOTFOUND);
        EXPECT_EQ(std::string(p), ascii.text);
        p = kiv_pescape_shell(pool, in);
        EXPECT_EQ(std::string(p), shell(s).text);
        p = kiv_pescape_echo(pool, in, 1);
        EXPECT_EQ(std::string(p), echo(s, 1).text);
        const char *u = kiv_punescape_url(pool, form.text.c_str(), nullptr, nullptr, 1);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(std::string(u), s);
        EXPECT_EQ(u == form.text.c_str(), form.status == KIV_NOTFOUND);
        const char *ue = kiv_punescape_entity(pool, ent.text.c_str());
        EXPECT_EQ(std::string(ue), s);
        EXPECT_EQ(ue == ent.text.c_str(), ent.status == KIV_NOTFOUND);
    }
}

// ---------------------------------------------------------------------------
// Results longer than a kiv_size_t can count

int aborts = 0;
int count_abort(int status) {
    EXPECT_EQ(status, KIV_ENOMEM);
    ++aborts;
    return 0;
}

TEST_F(EscapeTest, HexLengthBeyondSizeIsReported) {
    if (sizeof(kiv_size_t) > 4) {
        GTEST_SKIP() << "a 64-bit kiv_size_t cannot be exceeded";
    }
    // Measuring does not read the source, so a short buffer can claim a
    // count whose hexadecimal text would not be countable.
    const unsigned char bytes[4] = {1, 2, 3, 4};
    const kiv_size_t with_colons = 0x55555556;  // * 3 is 2^32 + 2
    const kiv_size_t without = 0x80000000;      // * 2 + 1 is 2^32 + 1
    kiv_size_t len = 99;
    EXPECT_KIV_STATUS(KIV_ENOMEM, kiv_escape_hex(nullptr, bytes, with_colons, 1, &len));
    EXPECT_KIV_STATUS(KIV_ENOMEM, kiv_escape_hex(nullptr, bytes, without, 0, &len));
    EXPECT_EQ(len, 99u);
    EXPECT_KIV_OK(kiv_escape_hex(nullptr, bytes, 0x55555555, 1, &len));
    EXPECT_EQ(len, 0xFFFFFFFFu);

    kiv_pool_abort_set(count_abort, pool);
    aborts = 0;
    EXPECT_EQ(kiv_pescape_hex(pool, bytes, with_colons, 1), nullptr);
    EXPECT_EQ(kiv_pescape_hex(pool, bytes, without, 0), nullptr);
    EXPECT_EQ(aborts, 2);
}

#ifdef _WIN32
// A string of 0x2AAAAAAB bytes from 128 up, whose entity text (six
// characters a byte, plus the NUL) is 2^32 + 3 long. Its memory is one 16 MB
// section mapped again and again, so the test needs address space, not RAM.
class HugeString {
public:
    static constexpr kiv_size_t kLength = 0x2AAAAAAB;
    static constexpr kiv_size_t kChunk = 16u << 20;
    static constexpr kiv_size_t kChunks = (kLength + kChunk - 1) / kChunk;

    HugeString() {
        full_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kChunk, nullptr);
        last_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kChunk, nullptr);
        if (full_ == nullptr || last_ == nullptr || !fill(full_, kChunk) || !fill(last_, kLength % kChunk)) {
            return;
        }
        // Find a free range, give it back and map the views into it; a
        // failure (another thread took part of it) only skips the test.
        void *range = VirtualAlloc(nullptr, kChunks * kChunk, MEM_RESERVE, PAGE_NOACCESS);
        if (range == nullptr) {
            return;
        }
        VirtualFree(range, 0, MEM_RELEASE);
        char *base = static_cast<char *>(range);
        for (kiv_size_t i = 0; i < kChunks; ++i) {
            HANDLE section = i + 1 == kChunks ? last_ : full_;
            void *view = MapViewOfFileEx(section, FILE_MAP_READ, 0, 0, kChunk, base + i * kChunk);
            if (view == nullptr) {
                return;
            }
            views_.push_back(view);
        }
        data_ = base;
    }
    ~HugeString() {
        for (void *view : views_) {
            UnmapViewOfFile(view);
        }
        CloseHandle(full_);
        CloseHandle(last_);
    }
    const char *data() const { return data_; }

private:
    // The section's first `high` bytes are 0xE9, the rest NUL.
    static bool fill(HANDLE section, kiv_size_t high) {
        void *view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, kChunk);
        if (view == nullptr) {
            return false;
        }
        std::memset(view, 0xE9, high);
        UnmapViewOfFile(view);
        return true;
    }
    HANDLE full_ = nullptr;
    HANDLE last_ = nullptr;
    std::vector<void *> views_;
    const char *data_ = nullptr;
};

TEST_F(EscapeTest, EntityLengthBeyondSizeIsReported) {
    HugeString huge;
    if (huge.data() == nullptr) {
        GTEST_SKIP() << "no 688 MB of contiguous address space for the mapped test string";
    }
    // One pass over the string (about 1.5 s under Wine): the pool form
    // measures with the buffer form, which must report the length it cannot
    // count instead of a wrapped, short one.
    kiv_pool_abort_set(count_abort, pool);
    aborts = 0;
    EXPECT_EQ(kiv_pescape_entity(pool, huge.data(), 1), nullptr);
    EXPECT_EQ(aborts, 1);
}
#endif

}  // namespace
