// Address texts against the system's own inet_ntop and inet_pton, where the
// two are meant to agree: the system is an oracle nobody here wrote.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <cstring>
#include <random>
#include <string>

#include "kiv_test.h"

namespace {

// Addresses with runs of zero groups of every length and place, so that
// the choice of the run to compress is exercised.
void random_address(std::mt19937 &rng, unsigned char *b) {
    for (int i = 0; i < 16; ++i) {
        b[i] = static_cast<unsigned char>(rng());
    }
    const int start = static_cast<int>(rng() % 8);
    const int len = static_cast<int>(rng() % (9 - start));
    std::memset(b + 2 * start, 0, static_cast<std::size_t>(2 * len));
    if (rng() % 4 == 0) {
        const int other = static_cast<int>(rng() % 8);
        b[2 * other] = b[2 * other + 1] = 0;
    }
    if (rng() % 8 == 0) {
        b[static_cast<int>(rng() % 16)] = 0;  // a group of one zero byte
    }
}

// Forms the two may print differently without either being wrong: the
// dotted tail of the IPv4-compatible and -mapped (and translated) forms.
bool has_embedded_v4(const unsigned char *b) {
    static const unsigned char zero[10] = {};
    return std::memcmp(b, zero, 10) == 0 && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff));
}

TEST(AddressSystem, Ntop6AgreesWithTheSystem) {
    std::mt19937 rng(12345);
    int compared = 0;
    for (int i = 0; i < 20000; ++i) {
        unsigned char b[16];
        random_address(rng, b);
        if (has_embedded_v4(b)) {
            continue;
        }
        char ours[KIV_INET6_ADDRSTRLEN];
        char theirs[64];
        ASSERT_NE(kiv_inet_ntop(KIV_INET6, b, ours, sizeof ours), nullptr);
        if (inet_ntop(AF_INET6, b, theirs, sizeof theirs) == nullptr) {
            continue;
        }
        ++compared;
        ASSERT_STREQ(ours, theirs) << "case " << i;
    }
    EXPECT_GT(compared, 10000);
}

TEST(AddressSystem, Ntop4AgreesWithTheSystem) {
    std::mt19937 rng(99);
    for (int i = 0; i < 5000; ++i) {
        unsigned char b[4];
        for (unsigned char &c : b) {
            c = static_cast<unsigned char>(rng() % 4 == 0 ? 0 : rng());
        }
        char ours[16];
        char theirs[16];
        ASSERT_NE(kiv_inet_ntop(KIV_INET, b, ours, sizeof ours), nullptr);
        ASSERT_NE(inet_ntop(AF_INET, b, theirs, sizeof theirs), nullptr);
        ASSERT_STREQ(ours, theirs);
    }
}

TEST(AddressSystem, PtonAgreesWithTheSystem) {
    // Texts both must accept or both must refuse. Left out on purpose: more
    // than four hexadecimal digits in a group (accepted here while the value
    // fits) and leading zeros in an IPv6 text's dotted tail (refused here as
    // in an IPv4 text; the system takes them there).
    const char *const v6[] = {"::",
                              "::1",
                              "1::",
                              "1:2:3:4:5:6:7:8",
                              "1:2:3:4:5:6:7::",
                              "::2:3:4:5:6:7:8",
                              "fe80::1",
                              "FFFF::1",
                              "::ffff:1.2.3.4",
                              "1:2:3:4:5:6:1.2.3.4",
                              "2001:DB8::a:B",
                              ":1::",
                              "1::2::3",
                              "12345::",
                              "1:2:3:4:5:6:7:8:",
                              "1::2:",
                              "1:",
                              ":",
                              ":::",
                              "1:2:3:4::5:6:7:8",
                              "::1:2:3:4:5:6:7:8",
                              "1:2:3:4:5:6:7",
                              "1:2:3:4:5:6:7:8:9",
                              "g::",
                              "",
                              "::1.2.3",
                              "1.2.3.4",
                              "::256.1.1.1"};
    for (const char *text : v6) {
        SCOPED_TRACE(text);
        unsigned char ours[16] = {};
        unsigned char theirs[16] = {};
        const int a = kiv_inet_pton(KIV_INET6, text, ours);
        const int b = inet_pton(AF_INET6, text, theirs);
        EXPECT_EQ(a, b);
        if (a == 1 && b == 1) {
            EXPECT_EQ(std::memcmp(ours, theirs, 16), 0);
        }
    }
    const char *const v4[] = {"1.2.3.4", "255.255.255.255", "0.0.0.0", "1.2.3", "1.2.3.4.5", "256.1.1.1",
                              "1..2.3", ".1.2.3", "1.2.3.", "", "a.b.c.d", "1.2.3.4 ",
                              // Leading zeros: refused by both.
                              "010.1.1.1", "01.2.3.4", "1.2.3.00", "0177.0.0.1", "10.0.0.0"};
    for (const char *text : v4) {
        SCOPED_TRACE(text);
        unsigned char ours[4] = {};
        unsigned char theirs[4] = {};
        const int a = kiv_inet_pton(KIV_INET, text, ours);
        const int b = inet_pton(AF_INET, text, theirs);
        EXPECT_EQ(a, b);
        if (a == 1 && b == 1) {
            EXPECT_EQ(std::memcmp(ours, theirs, 4), 0);
        }
    }
}

}  // namespace
