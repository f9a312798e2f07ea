// The main of every test program: the library is started once around all
// tests, as an application would.
#include <gtest/gtest.h>

#include "kiv.h"

namespace {

class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(kiv_pool_initialize(), KIV_SUCCESS); }
    void TearDown() override { kiv_pool_terminate(); }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
    return RUN_ALL_TESTS();
}
