// Natural-order comparison: the documented orderings, agreement with the
// digit-by-digit walk (strnatcmp_reference.h) on random strings, and a
// long digit run that a quadratic walk would never finish.
#include <random>
#include <string>

#include "kiv_test.h"
#include "strnatcmp_reference.h"

namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(Strnatcmp, Orderings) {
    struct Case {
        const char *a;
        const char *b;
        int cmp;      // kiv_strnatcmp(a, b)
        int casecmp;  // kiv_strnatcasecmp(a, b)
    };
    const Case cases[] = {
        {"file2", "file10", -1, -1},
        {"x9", "x10", -1, -1},
        {"a100", "a99", 1, 1},
        {"1.010", "1.02", -1, -1},
        {"007", "07", -1, -1},
        {"a b", "ab", 0, 0},
        {"  ab", "ab  ", 0, 0},
        {"abc", "ABC", 1, 0},
        {"ABC", "abc", -1, 0},
        {"", "a", -1, -1},
        {"   ", "", 0, 0},
        {"", "", 0, 0},
        {"a", "a", 0, 0},
        {"a\x80", "a", -1, -1},  // bytes 0x80..0xFF order before everything, the end included
        {"\xc3\xa9", "e", -1, -1},
        {"x1y", "x01y", 1, 1},
        {"x01", "x010", -1, -1},
        {"10", "9", 1, 1},
        {"0010", "009", -1, -1},  // both start with "0": fractions, 1 against 9
        {"a10b2", "a10b10", -1, -1},
        {"pic 5", "pic05", 1, 1},  // "5" against "05": compared as fractions
        {"rfc822.txt", "rfc1.txt", 1, 1},
        {"Abc", "aBd", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " <> " + c.b);
        EXPECT_EQ(kiv_strnatcmp(c.a, c.b), c.cmp);
        EXPECT_EQ(kiv_strnatcmp(c.b, c.a), -c.cmp);
        EXPECT_EQ(kiv_strnatcasecmp(c.a, c.b), c.casecmp);
        EXPECT_EQ(kiv_strnatcasecmp(c.b, c.a), -c.casecmp);
    }
}

TEST(Strnatcmp, AgreesWithDigitByDigitWalk) {
    std::mt19937 rng(4242);
    const std::string alphabet = "0000111299 aAbB.\t\xe9";
    std::uniform_int_distribution<size_t> len(0, 12), pick(0, alphabet.size() - 1);
    auto text = [&] {
        std::string s;
        for (size_t n = len(rng); n > 0; --n) {
            s += alphabet[pick(rng)];
        }
        return s;
    };
    for (int i = 0; i < 100000; ++i) {
        const std::string a = text();
        std::string b = (i % 2) ? text() : a;
        if (i % 2 == 0 && !b.empty()) {
            b[rng() % b.size()] = alphabet[pick(rng)];  // near-equal pairs reach the deep paths
        }
        SCOPED_TRACE("\"" + a + "\" <> \"" + b + "\"");
        ASSERT_EQ(kiv_strnatcmp(a.c_str(), b.c_str()),
                  kiv_test::strnatcmp_reference(a.c_str(), b.c_str(), false));
        ASSERT_EQ(kiv_strnatcasecmp(a.c_str(), b.c_str()),
                  kiv_test::strnatcmp_reference(a.c_str(), b.c_str(), true));
        ASSERT_EQ(sign(kiv_strnatcmp(b.c_str(), a.c_str())), -kiv_strnatcmp(a.c_str(), b.c_str()));
    }
}

// Equal digit runs are passed over once: the walk that compares the rest of
// the run at every digit would take about 10^11 steps here.
TEST(Strnatcmp, LongEqualDigitRuns) {
    for (const char lead : {'1', '0'}) {
        SCOPED_TRACE(lead);
        std::string a(1, lead);
        a += std::string(400000, '7');
        std::string b = a;
        EXPECT_EQ(kiv_strnatcmp(a.c_str(), b.c_str()), 0);
        a += "x";
        b += "y";
        EXPECT_EQ(kiv_strnatcmp(a.c_str(), b.c_str()), -1);
        EXPECT_EQ(kiv_strnatcasecmp(b.c_str(), a.c_str()), 1);
    }
}

}  // namespace
