// The text of security identifiers, as the profile list names its keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kiv_test.h"
#include "user/sid_text.h"

namespace {

std::string text_of(std::initializer_list<kiv_byte_t> authority, std::initializer_list<kiv_uint32_t> subs) {
    kiv_byte_t a[6];
    std::copy(authority.begin(), authority.end(), a);
    std::vector<kiv_uint32_t> s(subs);
    char buf[kiv::kSidTextBytes];
    EXPECT_KIV_OK(kiv::sid_text(buf, sizeof buf, a, s.data(), s.size()));
    return buf;
}

TEST(SidText, DecimalAndHexadecimalAuthorities) {
    EXPECT_EQ(text_of({0, 0, 0, 0, 0, 5}, {21, 1, 2, 3, 1000}), "S-1-5-21-1-2-3-1000");
    EXPECT_EQ(text_of({0, 0, 0, 0, 0, 1}, {0}), "S-1-1-0");
    EXPECT_EQ(text_of({0, 0, 0, 0, 0, 5}, {}), "S-1-5");
    // The low 32 bits of the authority in decimal, most significant byte
    // first.
    EXPECT_EQ(text_of({0, 0, 0x12, 0x34, 0x56, 0x78}, {4294967295u}), "S-1-305419896-4294967295");
    // Any of the top 16 bits set: 4 and 8 hexadecimal digits.
    EXPECT_EQ(text_of({0x01, 0x02, 0, 0, 0, 0x0A}, {7}), "S-1-0x01020000000a-7");
}

TEST(SidText, TheLongestSidFitsAndMoreIsRefused) {
    const kiv_byte_t a[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    kiv_uint32_t subs[16];
    std::fill(std::begin(subs), std::end(subs), 4294967295u);
    char buf[kiv::kSidTextBytes];
    ASSERT_KIV_OK(kiv::sid_text(buf, sizeof buf, a, subs, 15));
    std::string expected = "S-1-0xffffffffffff";
    for (int i = 0; i < 15; ++i) {
        expected += "-4294967295";
    }
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv::sid_text(buf, sizeof buf, a, subs, 16));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv::sid_text(buf, sizeof buf - 1, a, subs, 1));
}

}  // namespace
