// Random bytes and UUIDs from the system's generators.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "kiv_test.h"

namespace {

TEST(SystemRandom, ZeroBytesSucceedWithoutABuffer) {
    EXPECT_KIV_OK(kiv_generate_random_bytes(nullptr, 0));
}

// Every length writes exactly that many bytes: the guard behind them stays.
TEST(SystemRandom, FillsExactlyTheLengthAsked) {
    for (kiv_size_t n : {1u, 15u, 16u, 17u, 255u, 4096u, 65536u}) {
        SCOPED_TRACE(n);
        std::vector<unsigned char> buf(n + 16, 0);
        ASSERT_KIV_OK(kiv_generate_random_bytes(buf.data(), n));
        EXPECT_TRUE(std::all_of(buf.begin() + n, buf.end(), [](unsigned char c) { return c == 0; }));
        if (n >= 16) {
            EXPECT_FALSE(std::all_of(buf.begin(), buf.begin() + n, [](unsigned char c) { return c == 0; }));
        }
    }
}

// 64 KB of uniform bytes give each value 256 times on average; a bound of
// 150 to 380 fails a working source with a probability far below 1e-9.
TEST(SystemRandom, BytesLookUniform) {
    std::vector<unsigned char> buf(65536);
    ASSERT_KIV_OK(kiv_generate_random_bytes(buf.data(), static_cast<kiv_size_t>(buf.size())));
    std::array<int, 256> count{};
    for (unsigned char c : buf) {
        ++count[c];
    }
    EXPECT_GT(*std::min_element(count.begin(), count.end()), 150);
    EXPECT_LT(*std::max_element(count.begin(), count.end()), 380);

    std::vector<unsigned char> again(buf.size());
    ASSERT_KIV_OK(kiv_generate_random_bytes(again.data(), static_cast<kiv_size_t>(again.size())));
    EXPECT_NE(buf, again);
}

// The first calls race to set up the provider shared by the process.
TEST(SystemRandom, ThreadsDrawAtOnce) {
    std::vector<std::thread> threads;
    std::vector<kiv_status_t> results(8, KIV_EGENERAL);
    std::vector<std::array<unsigned char, 32>> keys(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                results[t] = kiv_generate_random_bytes(keys[t].data(), 32);
                if (results[t] != KIV_SUCCESS) {
                    return;
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (kiv_status_t rv : results) {
        EXPECT_KIV_OK(rv);
    }
    const std::set<std::array<unsigned char, 32>> distinct(keys.begin(), keys.end());
    EXPECT_EQ(distinct.size(), 8u);
}

// The bytes are a GUID as the system lays it out: version 4 in the high
// nibble of the little-endian third field (byte 7), the variant 10x in the
// top bits of byte 8.
TEST(Uuid, IsARandomVersionFourUuid) {
    std::set<std::array<unsigned char, 16>> seen;
    for (int i = 0; i < 100; ++i) {
        std::array<unsigned char, 16> u{};
        ASSERT_KIV_OK(kiv_os_uuid_get(u.data()));
        EXPECT_EQ(u[7] >> 4, 4) << "version";
        EXPECT_EQ(u[8] & 0xC0, 0x80) << "variant";
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// The system's own text form of the same GUID agrees with the bytes. The
// text comes from ole32, which this program does not link: it is looked up.
TEST(Uuid, BytesAreTheSystemsGuidLayout) {
    HMODULE ole32 = LoadLibraryW(L"ole32.dll");
    ASSERT_NE(ole32, nullptr);
    using StringFromGuid = int(WINAPI *)(REFGUID, wchar_t *, int);
    const auto to_text = reinterpret_cast<StringFromGuid>(
        reinterpret_cast<void (*)()>(GetProcAddress(ole32, "StringFromGUID2")));
    ASSERT_NE(to_text, nullptr);
    unsigned char u[16];
    ASSERT_KIV_OK(kiv_os_uuid_get(u));
    GUID g;
    std::memcpy(&g, u, sizeof(g));
    wchar_t text[40];
    ASSERT_GT(to_text(g, text, 40), 0);
    wchar_t want[40];
    swprintf(want, 40, L"{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", u[3], u[2],
             u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    EXPECT_STREQ(text, want);
    FreeLibrary(ole32);
}

}  // namespace
