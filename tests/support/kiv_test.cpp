// Shared helpers of the test suites.
#include "kiv_test.h"

namespace kiv_test {

std::string describe(kiv_status_t status) {
    char text[256];
    kiv_strerror(status, text, sizeof(text));
    return std::to_string(status) + " (" + text + ")";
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
    if (pool != nullptr) {
        kiv_pool_destroy(pool);
    }
}

}  // namespace kiv_test
