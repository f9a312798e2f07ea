// Shared helpers of the test suites: status assertions that explain
// themselves and a fixture with a fresh pool per test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "kiv.h"

namespace kiv_test {

// "720002 (The system cannot find the file specified.)"
std::string describe(kiv_status_t status);

// The bytes of s with everything outside printable ASCII (and the
// backslash) written as \xNN, for failure messages.
std::string printable(const std::string &s);

// Compares two strings of bytes (or of UTF-16 code units); on a difference
// it names both lengths and the first index where they differ, with the
// units around it, instead of printing two strings that may be megabytes
// long or hold unprintable bytes. Use EXPECT_BYTES_EQ / ASSERT_BYTES_EQ.
template <typename A, typename B>
::testing::AssertionResult bytes_equal(const char *a_expr, const char *b_expr, const A &a, const B &b) {
    if (a == b) {
        return ::testing::AssertionSuccess();
    }
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    std::size_t i = 0;
    while (i < common && a[i] == b[i]) {
        ++i;
    }
    // Up to 16 units from the first difference, bytes as printable text,
    // wider units as hexadecimal numbers.
    const auto around = [i](const auto &s) {
        std::ostringstream out;
        if (i >= s.size()) {
            return std::string("(end)");
        }
        const std::size_t end = s.size() - i < 16 ? s.size() : i + 16;
        if constexpr (sizeof(s[0]) == 1) {
            // Appended rather than "\"" + printable(...): g++ 12 at -O3 reports
            // a false -Wrestrict overlap in the inlined string insert.
            std::string text = "\"";
            text += printable(std::string(s.begin() + static_cast<std::ptrdiff_t>(i),
                                          s.begin() + static_cast<std::ptrdiff_t>(end)));
            text += '"';
            return text;
        } else {
            for (std::size_t k = i; k < end; ++k) {
                out << (k > i ? " " : "") << std::hex << static_cast<std::uint32_t>(s[k]);
            }
            return out.str();
        }
    };
    return ::testing::AssertionFailure()
           << a_expr << " and " << b_expr << " differ: lengths " << a.size() << " and " << b.size()
           << ", first difference at " << i << ": " << around(a) << " vs " << around(b);
}

::testing::AssertionResult is_success(const char *expr, kiv_status_t status);
::testing::AssertionResult is_status(const char *expr, const char *expected_expr, kiv_status_t status,
                                     kiv_status_t expected);

// A pool for each test, destroyed after it.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    kiv_pool_t *pool = nullptr;
};

}  // namespace kiv_test

#define EXPECT_BYTES_EQ(a, b) EXPECT_PRED_FORMAT2(::kiv_test::bytes_equal, (a), (b))
#define ASSERT_BYTES_EQ(a, b) ASSERT_PRED_FORMAT2(::kiv_test::bytes_equal, (a), (b))
#define ASSERT_KIV_OK(expr) ASSERT_PRED_FORMAT1(::kiv_test::is_success, (expr))
#define EXPECT_KIV_OK(expr) EXPECT_PRED_FORMAT1(::kiv_test::is_success, (expr))
#define ASSERT_KIV_STATUS(expected, expr) ASSERT_PRED_FORMAT2(::kiv_test::is_status, (expr), (expected))
#define EXPECT_KIV_STATUS(expected, expr) EXPECT_PRED_FORMAT2(::kiv_test::is_status, (expr), (expected))
