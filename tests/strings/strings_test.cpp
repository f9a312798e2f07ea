// String helpers: pool copies and joins, number texts, in-place edits and the
// tokenisers.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kiv_test.h"

namespace {

using kiv_test::PoolTest;

constexpr kiv_size_t kSizeMax = static_cast<kiv_size_t>(-1);

using kiv_test::printable;

using StringsTest = PoolTest;

TEST_F(StringsTest, PoolCopies) {
    struct Case {
        const char *s;
        kiv_size_t n;
        const char *ndup;  // kiv_pstrndup(s, n)
    };
    const Case cases[] = {
        {"abc", 10, "abc"},
        {"abcdef", 3, "abc"},
        {"abc", 0, ""},
        {"", 5, ""},
        {"\xc3\xa9\xff\x80", 2, "\xc3\xa9"},
        {"\xff\x80", kSizeMax, "\xff\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.s) + " n=" + std::to_string(c.n));
        const char *dup = kiv_pstrdup(pool, c.s);
        ASSERT_NE(dup, nullptr);
        EXPECT_NE(dup, c.s);
        EXPECT_STREQ(dup, c.s);
        EXPECT_STREQ(kiv_pstrndup(pool, c.s, c.n), c.ndup);
    }

    // Neither function reads past n bytes of an unterminated source.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_STREQ(kiv_pstrndup(pool, unterminated, 3), "xyz");
    EXPECT_STREQ(kiv_pstrmemdup(pool, unterminated, 2), "xy");

    const char with_nuls[] = {'a', '\0', 'b', '\0', '\xff'};
    const char *mem = kiv_pstrmemdup(pool, with_nuls, 5);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(std::string(mem, 6), std::string("a\0b\0\xff\0", 6));
    const void *raw = kiv_pmemdup(pool, with_nuls, 5);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::memcmp(raw, with_nuls, 5), 0);

    EXPECT_EQ(kiv_pstrdup(pool, nullptr), nullptr);
    EXPECT_EQ(kiv_pstrndup(pool, nullptr, 3), nullptr);
    EXPECT_EQ(kiv_pstrmemdup(pool, nullptr, 3), nullptr);
    EXPECT_EQ(kiv_pmemdup(pool, nullptr, 3), nullptr);
}

TEST_F(StringsTest, Concatenation) {
    // Eight strings: the last two are past the lengths remembered from the
    // measuring pass.
    const char *s = kiv_pstrcat(pool, "one", "", "two", "\xc3\xa9", "three", "four", "five", "six",
                                static_cast<char *>(nullptr));
    EXPECT_STREQ(s, "onetwo\xc3\xa9threefourfivesix");
    EXPECT_STREQ(
        kiv_pstrcat(pool, "a", static_cast<char *>(nullptr), "ignored", static_cast<char *>(nullptr)), "a");
    const char *empty = kiv_pstrcat(pool, static_cast<char *>(nullptr));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");

    char part1[] = "ab";
    char part2[] = "c\0d";
    const kiv_iovec_t vec[] = {{part1, 2}, {nullptr, 0}, {part2, 3}, {part1, 1}};
    kiv_size_t nbytes = 99;
    const char *v = kiv_pstrcatv(pool, vec, 4, &nbytes);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(nbytes, 6u);
    EXPECT_EQ(std::string(v, 7), std::string("abc\0da\0", 7));
    EXPECT_STREQ(kiv_pstrcatv(pool, vec, 1, nullptr), "ab");
    EXPECT_STREQ(kiv_pstrcatv(pool, vec, 0, &nbytes), "");
    EXPECT_EQ(nbytes, 0u);
}

// A size that kiv_size_t cannot hold must fail like any shortage, through
// the pool's abort function: wrapped, it would give a short block that the
// copy then overruns.
int g_abort_code;
int record_abort(int code) {
    g_abort_code = code;
    return 0;
}

TEST(StringsAbort, SizesThatWrapFailTheAllocation) {
    kiv_pool_t *pool = nullptr;
    ASSERT_KIV_OK(kiv_pool_create_ex(&pool, nullptr, record_abort, nullptr));
    const auto expect_abort = [](const char *name, auto call) {
        SCOPED_TRACE(name);
        g_abort_code = 0;
        EXPECT_EQ(call(), nullptr);
        EXPECT_EQ(g_abort_code, KIV_ENOMEM);
    };

    char small[8] = "x";
    expect_abort("pstrmemdup", [&] { return kiv_pstrmemdup(pool, small, kSizeMax); });
    expect_abort("pmemdup", [&] { return kiv_pmemdup(pool, small, kSizeMax); });

    // The bytes behind these lengths are never read: the sum is refused first.
    const kiv_iovec_t halves[] = {{small, kSizeMax / 2 + 1}, {small, kSizeMax / 2 + 1}};
    const kiv_iovec_t whole[] = {{small, kSizeMax}};
    kiv_size_t nbytes = 99;
    expect_abort("pstrcatv total", [&] { return kiv_pstrcatv(pool, halves, 2, &nbytes); });
    EXPECT_EQ(nbytes, 0u);
    nbytes = 99;
    expect_abort("pstrcatv terminator", [&] { return kiv_pstrcatv(pool, whole, 1, &nbytes); });
    EXPECT_EQ(nbytes, 0u);

    // Seventeen strings of 2^28 - 1 bytes add up to more than 2^32; only a
    // 32-bit kiv_size_t wraps there.
    if (sizeof(kiv_size_t) == 4) {
        const std::string big((1u << 28) - 1, 'b');
        const char *b = big.c_str();
        expect_abort("pstrcat", [&] {
            return kiv_pstrcat(pool, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b,
                               static_cast<char *>(nullptr));
        });
    }

    // The pool is still usable afterwards.
    g_abort_code = 0;
    EXPECT_STREQ(kiv_pstrdup(pool, "still fine"), "still fine");
    EXPECT_EQ(g_abort_code, 0);
    kiv_pool_destroy(pool);
}

TEST(StringsNumbers, Strtoi64) {
    struct Case {
        const char *text;
        int base;
        kiv_int64_t value;
        int error;
        int end;  // offset of *endptr in text
    };
    const Case cases[] = {
        {"  -0x1A", 16, -26, 0, 7},
        {"0x", 0, 0, EINVAL, 0},
        {"0xg", 16, 0, EINVAL, 0},
        {"077", 0, 63, 0, 3},
        {"08", 0, 0, 0, 1},
        {"0X1fz", 0, 31, 0, 4},
        {"9223372036854775807", 10, LLONG_MAX, 0, 19},
        {"9223372036854775808", 10, LLONG_MAX, ERANGE, 19},
        {"-9223372036854775808", 10, LLONG_MIN, 0, 20},
        {"-9223372036854775809", 10, LLONG_MIN, ERANGE, 20},
        // Overflows whose wrapped products land beyond the previous value.
        {"25000000000000000000", 10, LLONG_MAX, ERANGE, 20},
        {"-25000000000000000000", 10, LLONG_MIN, ERANGE, 21},
        {"12000000000000000", 16, LLONG_MAX, ERANGE, 17},
        {"-0x12000000000000000x", 0, LLONG_MIN, ERANGE, 20},
        {"1", 1, 0, EINVAL, 0},
        {"1", 37, 0, EINVAL, 0},
        {"1", -1, 0, EINVAL, 0},
        {" \t\n\v\f\r+Zz", 36, 35 * 36 + 35, 0, 9},
        {"", 10, 0, EINVAL, 0},
        {"  -", 10, 0, EINVAL, 0},
        {"+-1", 10, 0, EINVAL, 0},
        // Bytes of 0x80 and above are neither white space nor digits.
        {"\xa0"
         "5",
         10, 0, EINVAL, 0},
        {"\x85"
         "5",
         10, 0, EINVAL, 0},
        {"7\xff", 36, 7, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.text) + " base " + std::to_string(c.base));
        char *end = nullptr;
        errno = EDOM;
        EXPECT_EQ(kiv_strtoi64(c.text, &end, c.base), c.value);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(end - c.text, c.end);
        errno = EDOM;
        EXPECT_EQ(kiv_strtoi64(c.text, nullptr, c.base), c.value);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(kiv_atoi64(" -12x"), -12);
    EXPECT_EQ(kiv_atoi64("077"), 77);
}

// Digits of v in base, each letter in a random case.
std::string to_base(kiv_uint64_t v, int base, std::mt19937 &rng) {
    std::string digits;
    do {
        const int d = static_cast<int>(v % base);
        const char letter = (rng() & 1) ? 'a' : 'A';
        digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : letter + d - 10));
        v /= base;
    } while (v != 0);
    return digits;
}

#if defined(_WIN32)
#define crt_strtoi64 _strtoi64
#else
#define crt_strtoi64 strtoll  // the native build's C library follows the same rules
#endif

// The C run-time's _strtoi64 is an independent implementation of the same
// rules for every input with at least one digit: same value, same end, same
// errno (ERANGE with the clamped value on overflow). The rules part where
// there is no digit (it leaves errno alone, this library says EINVAL), for
// "0x" with no hex digit after it (it converts the "0"), and for an invalid
// base (it calls the invalid-parameter handler); the generator makes none of
// those, and the table above covers them. Wine's run-time also sets errno
// to EILSEQ when the number is followed by a byte of 0x80 or above; there
// only the value and the end are compared.
TEST(StringsNumbers, Strtoi64AgreesWithTheRuntime) {
    std::mt19937 rng(20240611);
    const int bases[] = {0, 2, 8, 10, 16, 36};
    const char *leads[] = {"", " ", "\t\n\v\f\r "};
    const char *signs[] = {"", "-", "+"};
    const char *tails[] = {"", "!", " 7", "\x80", "\xff"};
    const kiv_uint64_t limits[] = {
        0, 1, 0x7fffffffffffffffull, 0x8000000000000000ull, 0x8000000000000001ull, 0xffffffffffffffffull,
    };
    int checked = 0;
    int mismatches = 0;
    for (const int base : bases) {
        // Base 0 is tried as decimal, octal (leading 0) and hex ("0x").
        const std::vector<std::pair<std::string, int>> forms =
            base == 0 ? std::vector<std::pair<std::string, int>>{{"", 10}, {"0", 8}, {"0x", 16}, {"0X", 16}}
            : base == 16 ? std::vector<std::pair<std::string, int>>{{"", 16}, {"0x", 16}, {"0X", 16}}
                         : std::vector<std::pair<std::string, int>>{{"", base}};
        for (const auto &[prefix, digits_base] : forms) {
            std::vector<std::string> bodies;
            for (const kiv_uint64_t v : limits) {
                bodies.push_back(to_base(v, digits_base, rng));
                bodies.push_back(to_base(v, digits_base, rng) + "0");  // past the range by a factor
                bodies.push_back("000" + to_base(v, digits_base, rng));
            }
            for (int i = 0; i < 24; ++i) {
                bodies.push_back(to_base(rng() * 0x100000000ull + rng(), digits_base, rng).substr(rng() % 8));
            }
            for (const std::string &body : bodies) {
                if (prefix.empty() && digits_base == 10 && base == 0 && body[0] == '0') {
                    continue;  // that is the octal form
                }
                for (const char *lead : leads) {
                    for (const char *sign : signs) {
                        for (const char *tail : tails) {
                            const std::string text = std::string(lead) + sign + prefix + body + tail;
                            char *ours_end = nullptr;
                            errno = EDOM;
                            const kiv_int64_t ours = kiv_strtoi64(text.c_str(), &ours_end, base);
                            const int ours_errno = errno;
                            char *theirs_end = nullptr;
                            errno = 0;
                            const kiv_int64_t theirs = crt_strtoi64(text.c_str(), &theirs_end, base);
                            const bool high_tail = static_cast<unsigned char>(tail[0]) >= 0x80;
                            const int theirs_errno = high_tail && errno == EILSEQ ? ours_errno : errno;
                            ++checked;
                            if (ours != theirs || ours_end != theirs_end || ours_errno != theirs_errno) {
                                if (++mismatches <= 10) {
                                    ADD_FAILURE() << printable(text) << " base " << base << ": " << ours
                                                  << " end " << (ours_end - text.c_str()) << " errno "
                                                  << ours_errno << ", runtime " << theirs << " end "
                                                  << (theirs_end - text.c_str()) << " errno " << theirs_errno;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << checked;
}

TEST(StringsNumbers, Strtoff) {
    struct Case {
        const char *text;
        kiv_status_t status;
        kiv_off_t value;
        int end;
    };
    const Case cases[] = {
        {"12abc", KIV_SUCCESS, 12, 2},
        {"abc", KIV_FROM_OS_ERROR(EINVAL), 0, 0},
        {"-99999999999999999999", KIV_FROM_OS_ERROR(ERANGE), LLONG_MIN, 21},
    };
    EXPECT_EQ(KIV_FROM_OS_ERROR(EINVAL), 720022);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        kiv_off_t off = -7;
        char *end = nullptr;
        EXPECT_KIV_STATUS(c.status, kiv_strtoff(&off, c.text, &end, 10));
        EXPECT_EQ(off, c.value);
        EXPECT_EQ(end - c.text, c.end);
    }
}

TEST_F(StringsTest, DecimalTexts) {
    for (const int n : {0, 7, -1, 42, INT_MAX, INT_MIN}) {
        EXPECT_EQ(std::string(kiv_itoa(pool, n)), std::to_string(n));
    }
    for (const long n : {0L, -10L, LONG_MAX, LONG_MIN}) {
        EXPECT_EQ(std::string(kiv_ltoa(pool, n)), std::to_string(n));
    }
    for (const kiv_off_t n :
         {kiv_off_t{0}, kiv_off_t{-1000000000000}, kiv_off_t{LLONG_MAX}, kiv_off_t{LLONG_MIN}}) {
        EXPECT_EQ(std::string(kiv_off_t_toa(pool, n)), std::to_string(n));
    }
    EXPECT_STREQ(kiv_itoa(pool, INT_MIN), "-2147483648");
    EXPECT_STREQ(kiv_off_t_toa(pool, LLONG_MIN), "-9223372036854775808");
}

TEST(StringsEdit, Cpystrn) {
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(kiv_cpystrn(buf, "abcdef", sizeof(buf)), buf + 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(kiv_cpystrn(buf, "\xff", sizeof(buf)), buf + 1);
    EXPECT_STREQ(buf, "\xff");
    EXPECT_EQ(kiv_cpystrn(buf, nullptr, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "");
    buf[0] = '#';
    EXPECT_EQ(kiv_cpystrn(buf, "abc", 0), buf);
    EXPECT_EQ(buf[0], '#');
}

TEST(StringsEdit, CollapseSpaces) {
    // Every byte once: in the C locale only the six ASCII white-space
    // characters go; bytes of 0x80 and above stay.
    std::string all;
    std::string expected;
    for (int c = 1; c < 256; ++c) {
        all += static_cast<char>(c);
        if (std::strchr(" \t\n\v\f\r", c) == nullptr) {
            expected += static_cast<char>(c);
        }
    }
    std::vector<char> dest(all.size() + 1, '#');
    const char *end = kiv_collapse_spaces(dest.data(), all.c_str());
    EXPECT_EQ(std::string(dest.data()), expected);
    EXPECT_EQ(end, dest.data() + expected.size());

    char in_place[] = " a b\t\xc3\xa9 \r\n";
    EXPECT_EQ(kiv_collapse_spaces(in_place, in_place), in_place + 4);
    EXPECT_STREQ(in_place, "ab\xc3\xa9");
}

TEST(StringsEdit, FilepathNameGet) {
    struct Case {
        const char *path;
        int offset;  // of the returned pointer in path
    };
    const Case cases[] = {
        {"c:\\dir/sub\\name.txt", 11},
        {"c:name", 2},
        {"name", 0},
        {"a\\b/c", 4},
        {"a/b\\c", 4},
        {"a/b:c", 2},
        {"dir/", 4},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kiv_filepath_name_get(c.path), c.path + c.offset);
    }
}

#define DQ "\""
#define SQ "'"
#define BS "\\"

TEST_F(StringsTest, TokenizeToArgv) {
    struct Case {
        const char *input;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"  a " DQ "b c" DQ " " SQ "d e" SQ " f" BS " g", {"a", "b c", "d e", "f g"}},
        {"x" BS "y", {"xy"}},
        {"x" BS BS "y", {"x" BS "y"}},
        {DQ "open", {"open"}},
        {DQ "a b" DQ "c", {"a b", "c"}},
        {"a" DQ "b", {"a" DQ "b"}},
        {"", {}},
        {" \t ", {}},
        {"a\tb \t", {"a", "b"}},
        {DQ DQ " " SQ SQ, {"", ""}},
        {DQ "a" BS DQ "b" DQ, {"a" DQ "b"}},
        {SQ "it" BS SQ "s" SQ, {"it" SQ "s"}},
        {"a" BS "\tb", {"a\tb"}},
        {"\xc3\xa9t\xc3\xa9 \xff" DQ "\x80", {"\xc3\xa9t\xc3\xa9", "\xff" DQ "\x80"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.input));
        char **argv = nullptr;
        ASSERT_KIV_OK(kiv_tokenize_to_argv(c.input, &argv, pool));
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> got;
        for (char **a = argv; *a != nullptr; ++a) {
            got.emplace_back(*a);
        }
        EXPECT_EQ(got, c.args);
    }
}

TEST(StringsEdit, Strtok) {
    char text[] = "  a,,b ";
    char *last = nullptr;
    EXPECT_STREQ(kiv_strtok(text, " ,", &last), "a");
    EXPECT_EQ(last, text + 4);
    EXPECT_STREQ(kiv_strtok(nullptr, " ,", &last), "b");
    EXPECT_EQ(last, text + 7);
    EXPECT_EQ(kiv_strtok(nullptr, " ,", &last), nullptr);
    EXPECT_EQ(last, text + 7);
    EXPECT_EQ(kiv_strtok(nullptr, " ,", &last), nullptr);

    struct Case {
        const char *text;
        const char *sep;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"abc", ",", {"abc"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"a b", "", {"a b"}},
        {"\xff\xc3\xa9\xff\xffx\xff", "\xff", {"\xc3\xa9", "x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(printable(c.text));
        std::string buf = c.text;
        std::vector<std::string> got;
        char *pos = nullptr;
        for (char *t = kiv_strtok(buf.data(), c.sep, &pos); t != nullptr;
             t = kiv_strtok(nullptr, c.sep, &pos)) {
            got.emplace_back(t);
        }
        EXPECT_EQ(got, c.tokens);
    }
}

}  // namespace
