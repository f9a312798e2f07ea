// Shared helpers of the test suites: status assertions that explain
// themselves and a fixture with a fresh pool per test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kiv.h"

namespace kiv_test {

// "720002 (The system cannot find the file specified.)"
std::string describe(kiv_status_t status);

// The bytes of s with everything outside printable ASCII (and the
// backslash) written as \xNN, for failure messages.
std::string printable(const std::string &s);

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

#define ASSERT_KIV_OK(expr) ASSERT_PRED_FORMAT1(::kiv_test::is_success, (expr))
#define EXPECT_KIV_OK(expr) EXPECT_PRED_FORMAT1(::kiv_test::is_success, (expr))
#define ASSERT_KIV_STATUS(expected, expr) ASSERT_PRED_FORMAT2(::kiv_test::is_status, (expr), (expected))
#define EXPECT_KIV_STATUS(expected, expr) EXPECT_PRED_FORMAT2(::kiv_test::is_status, (expr), (expected))
