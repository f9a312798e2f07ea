// The main of every test program: the library is started once around all
// tests, as an application would.
#include <gtest/gtest.h>

#include "kiv.h"

namespace {

// The native build of the portable core has pools but no start-up.
#if defined(KIV_NATIVE_BUILD)
kiv_status_t start_library() {
    return kiv_pool_initialize();
}
void stop_library() {
    kiv_pool_terminate();
}
#else
kiv_status_t start_library() {
    return kiv_initialize();
}
void stop_library() {
    kiv_terminate();
}
#endif

class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(start_library(), KIV_SUCCESS); }
    void TearDown() override { stop_library(); }
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);
    return RUN_ALL_TESTS();
}
