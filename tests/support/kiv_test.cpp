// Shared helpers of the test suites.
#include "kiv_test.h"

#include <cstdio>

namespace kiv_test {

// Turns status codes and raw bytes into text for failure messages, and gives each test its own
// pool. Both assertion functions build their failure text from describe, and gtest's PRED_FORMAT
// macros in the header pass them the source text of the checked call as expr.
std::string describe(kiv_status_t status) {
    char text[256];
    kiv_strerror(status, text, sizeof(text));
    return std::to_string(status) + " (" + text + ")";
}

std::string printable(const std::string &s) {
    std::string out;
    // Read as unsigned: a signed 0xff would be widened to a negative int and print as \xffffffff.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

::testing::AssertionResult is_success(const char *expr, kiv_status_t status) {
    if (status == KIV_SUCCESS) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << expr << " returned " << describe(status);
}

::testing::AssertionResult is_status(const char *expr, const char *expected_expr, kiv_status_t status,
                                     kiv_status_t expected) {
    if (status == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << expr << " returned " << describe(status) << ", expected "
                                         << expected_expr << " = " << describe(expected);
}

void PoolTest::SetUp() {
    ASSERT_KIV_OK(kiv_pool_create(&pool, nullptr));
}

void PoolTest::TearDown() {
    // Still null when SetUp could not create the pool, since gtest runs TearDown even then.
    if (pool != nullptr) {
        kiv_pool_destroy(pool);
    }
}

}  // namespace kiv_test
