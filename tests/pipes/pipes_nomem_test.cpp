// Pipe creation when the pool runs out of memory half-way: the call fails,
// leaves its outputs alone and closes the events and pipe handles it had
// already made.
#include "exhaust.h"
#include "files/file_internal.h"
#include "kiv_test.h"
#include "memory/pool_internal.h"

namespace {

int count_abort(int) {
    return 0;
}

// The process's open handles, counted by asking about every handle value up
// to well past the highest in use (Wine has no GetProcessHandleCount).
DWORD handle_count() {
    HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const auto limit = reinterpret_cast<ULONG_PTR>(probe) * 2 + 1024;
    CloseHandle(probe);
    DWORD n = 0;
    for (ULONG_PTR h = 4; h < limit; h += 4) {
        DWORD flags = 0;
        n += GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) ? 1 : 0;
    }
    return n;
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
            const DWORD before = handle_count();
            kiv_status_t rv;
            {
                kiv_test::MemoryExhaustion exhausted;
                rv = kiv_file_pipe_create_ex(&in, &out, mode, tight);
            }
            if (rv == KIV_SUCCESS) {
                // Enough room for the ends; whether the pool could still
                // record their cleanups is the pool's business (it tells its
                // abort function when it cannot).
                kiv_pool_destroy(tight);
                continue;
            }
            out_of_memory += rv == KIV_ENOMEM;
            EXPECT_EQ(in, reinterpret_cast<kiv_file_t *>(1));
            EXPECT_EQ(out, reinterpret_cast<kiv_file_t *>(2));
            EXPECT_EQ(handle_count(), before);
            kiv_pool_destroy(tight);
        }
    }
    EXPECT_GT(out_of_memory, 0);
}

}  // namespace
