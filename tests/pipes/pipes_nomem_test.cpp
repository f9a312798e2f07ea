// Pipe creation when the pool runs out of memory half-way, up to the second
// end's cleanup record: the call fails, leaves its outputs alone and closes
// the events and pipe handles it had already made.
#include "exhaust.h"
#include "files/file_internal.h"
#include "kiv_test.h"
#include "memory/pool_internal.h"

namespace {

int count_abort(int) {
    return 0;
}

TEST(PipesNoMemory, FailedCreationClosesWhatItMade) {
    const kiv_int32_t modes[] = {KIV_FULL_BLOCK, KIV_FULL_NONBLOCK, KIV_READ_BLOCK, KIV_WRITE_BLOCK};
    int out_of_memory = 0;
    for (kiv_int32_t mode : modes) {
        // Room for nothing, for one end, for both ends, for both ends and
        // one OVERLAPPED record.
        for (kiv_size_t left : {0u, 88u, 176u, 200u}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << left << " bytes left");
            kiv_pool_t *tight = nullptr;
            ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex(&tight, count_abort, nullptr));
            kiv_memnode_t *active = tight->active;
            const auto avail = static_cast<kiv_size_t>(active->endp - active->first_avail);
            ASSERT_GT(avail, left);
            ASSERT_NE(kiv_palloc(tight, avail - left), nullptr);
            auto *in = reinterpret_cast<kiv_file_t *>(1);
            auto *out = reinterpret_cast<kiv_file_t *>(2);
            const unsigned long before = kiv_test::open_handle_count();
            kiv_status_t rv;
            {
                kiv_test::MemoryExhaustion exhausted;
                rv = kiv_file_pipe_create_ex(&in, &out, mode, tight);
            }
            // No amount here leaves room for the ends and both their
            // cleanups: a pipe whose pool could not record its cleanups
            // would never be closed, so that is a failure too.
            EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
            out_of_memory += rv == KIV_ENOMEM;
            EXPECT_EQ(in, reinterpret_cast<kiv_file_t *>(1));
            EXPECT_EQ(out, reinterpret_cast<kiv_file_t *>(2));
            EXPECT_EQ(kiv_test::open_handle_count(), before);
            kiv_pool_destroy(tight);
        }
    }
    EXPECT_GT(out_of_memory, 0);
}

}  // namespace
