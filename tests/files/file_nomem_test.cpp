// File objects when the pool runs out of memory half-way through making one:
// the call reports KIV_ENOMEM, closes what it made and leaves its inputs
// whole, instead of handing back an object without its buffer or mutex.
#include <cstring>

#include "exhaust.h"
#include "files/file_internal.h"
#include "kiv_dir.h"
#include "memory/pool_internal.h"
#include "scratch.h"

namespace kiv_test {
namespace {

int count_abort(int) {
    return 0;
}

class FileNoMemoryTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // A private allocator: its pool's next node must come from the C
        // run-time, which the exhaustion below refuses.
        ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex(&tight_, count_abort, nullptr));
    }
    void TearDown() override {
        kiv_pool_destroy(tight_);
        ScratchTest::TearDown();
    }

    // Leaves exactly `left` bytes free in the tight pool's only node.
    void leave(kiv_size_t left) {
        kiv_memnode_t *active = tight_->active;
        const auto avail = static_cast<kiv_size_t>(active->endp - active->first_avail);
        ASSERT_GE(avail, left);
        if (avail > left) {
            ASSERT_NE(kiv_palloc(tight_, avail - left), nullptr);
        }
        ASSERT_EQ(static_cast<kiv_size_t>(active->endp - active->first_avail), left);
    }

    // True when no handle to the file is open any more: an open that shares
    // nothing succeeds only then.
    bool nothing_open(const std::string &name) const {
        HANDLE h = CreateFileW(wpath(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
        CloseHandle(h);
        return true;
    }

    // The object a failed call left alone still works: a write through it
    // reaches its file, and it closes cleanly.
    void expect_still_writes(kiv_file_t *file, const std::string &name) {
        kiv_size_t n = 5;
        EXPECT_KIV_OK(kiv_file_write(file, "whole", &n));
        ASSERT_KIV_OK(kiv_file_close(file));
        EXPECT_EQ(contents(name), "whole");
    }

    // The bytes a creation takes from a fresh pool of its own: leaving 16
    // fewer in the tight pool lets everything but the cleanup record fit.
    template <typename F>
    kiv_size_t cost_of(F make) {
        kiv_pool_t *fresh = nullptr;
        EXPECT_KIV_OK(kiv_pool_create_unmanaged_ex(&fresh, count_abort, nullptr));
        const char *before = fresh->active->first_avail;
        EXPECT_KIV_OK(make(fresh));
        const auto used = static_cast<kiv_size_t>(fresh->active->first_avail - before);
        kiv_pool_destroy(fresh);
        return used;
    }

    kiv_pool_t *tight_ = nullptr;
};

// What a pool cleanup record takes.
constexpr kiv_size_t kCleanupRecord = 16;

// Room for the record and the name, not for the buffer.
constexpr kiv_size_t kNoRoomForTheBuffer = 512;

TEST_F(FileNoMemoryTest, OpenWithoutRoomForTheBufferFailsAndClosesTheFile) {
    const std::string name = path("buffered.txt");
    leave(kNoRoomForTheBuffer);
    kiv_file_t *file = nullptr;
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_file_open(&file, name.c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_BUFFERED,
                           KIV_FPROT_OS_DEFAULT, tight_);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    EXPECT_TRUE(nothing_open("buffered.txt")) << "the handle of the failed open was closed";
}

// Without its cleanup the pool would never close the file: the open fails
// instead and closes it.
TEST_F(FileNoMemoryTest, OpenWithoutRoomForItsCleanupFailsAndClosesTheFile) {
    const std::string name = path("plain.txt");
    const kiv_int32_t flags = KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_APPEND | KIV_FOPEN_BUFFERED;
    const kiv_size_t cost = cost_of([&](kiv_pool_t *p) {
        kiv_file_t *f = nullptr;
        return kiv_file_open(&f, name.c_str(), flags, KIV_FPROT_OS_DEFAULT, p);
    });
    leave(cost - kCleanupRecord);
    kiv_file_t *file = nullptr;
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_file_open(&file, name.c_str(), flags, KIV_FPROT_OS_DEFAULT, tight_);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    EXPECT_TRUE(nothing_open("plain.txt")) << "the handle of the failed open was closed";
}

// The name copy is part of the object: kiv_file_name_get must not hand back
// null for a file opened by name.
TEST_F(FileNoMemoryTest, OpenWithoutRoomForTheNameFailsAndClosesTheFile) {
    const std::string name = path("named.txt");
    leave(sizeof(kiv_file_t));
    kiv_file_t *file = nullptr;
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_file_open(&file, name.c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE, KIV_FPROT_OS_DEFAULT,
                           tight_);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    EXPECT_TRUE(nothing_open("named.txt")) << "the handle of the failed open was closed";
}

TEST_F(FileNoMemoryTest, DirOpenWithoutRoomForItsCleanupFails) {
    put("entry.txt", "x");
    const kiv_size_t cost = cost_of([&](kiv_pool_t *p) {
        kiv_dir_t *d = nullptr;
        return kiv_dir_open(&d, dir_.c_str(), p);
    });
    leave(cost - kCleanupRecord);
    kiv_dir_t *dir = reinterpret_cast<kiv_dir_t *>(this);
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_dir_open(&dir, dir_.c_str(), tight_);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    EXPECT_EQ(dir, nullptr);
}

TEST_F(FileNoMemoryTest, WrappingWithoutRoomForTheBufferFails) {
    put("wrapped.txt", "abc");
    HANDLE h = CreateFileW(wpath("wrapped.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    leave(kNoRoomForTheBuffer);
    kiv_file_t *file = nullptr;
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_os_file_put(&file, &h, KIV_FOPEN_READ | KIV_FOPEN_BUFFERED, tight_);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    // The handle stays the caller's either way.
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FileNoMemoryTest, DupWithoutRoomForTheMutexFailsAndClosesTheCopy) {
    // An appending object has a mutex, so its copy needs one too.
    kiv_file_t *old_file = open("dup.txt", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_APPEND);
    ASSERT_NE(old_file, nullptr);
    ASSERT_NE(old_file->mutex, nullptr);
    // Room for the record and the copied name only.
    leave(sizeof(kiv_file_t) + kiv::align8(std::strlen(old_file->fname) + 1));
    kiv_file_t *copy = nullptr;
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_file_dup(&copy, old_file, tight_);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    ASSERT_KIV_OK(kiv_file_close(old_file));
    EXPECT_TRUE(nothing_open("dup.txt")) << "the duplicated handle was closed";
}

TEST_F(FileNoMemoryTest, DupWithoutRoomForItsCleanupFailsAndClosesTheCopy) {
    kiv_file_t *old_file = open("dup-cleanup.txt", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_APPEND);
    ASSERT_NE(old_file, nullptr);
    const kiv_size_t cost = cost_of([&](kiv_pool_t *p) {
        kiv_file_t *copy = nullptr;
        return kiv_file_dup(&copy, old_file, p);
    });
    leave(cost - kCleanupRecord);
    kiv_file_t *copy = nullptr;
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_file_dup(&copy, old_file, tight_);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    ASSERT_KIV_OK(kiv_file_close(old_file));
    EXPECT_TRUE(nothing_open("dup-cleanup.txt")) << "the duplicated handle was closed";
}

TEST_F(FileNoMemoryTest, Dup2WithoutRoomForTheMutexLeavesTheTargetAsItWas) {
    kiv_file_t *old_file = open("source.txt", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_APPEND);
    ASSERT_NE(old_file, nullptr);
    kiv_file_t *target = nullptr;
    ASSERT_KIV_OK(kiv_file_open(&target, path("target.txt").c_str(), KIV_FOPEN_CREATE | KIV_FOPEN_WRITE,
                                KIV_FPROT_OS_DEFAULT, tight_));
    ASSERT_EQ(target->mutex, nullptr);
    const HANDLE before = target->handle;
    leave(0);
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_file_dup2(target, old_file, tight_);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    EXPECT_EQ(target->handle, before);
    EXPECT_EQ(target->mutex, nullptr);
    expect_still_writes(target, "target.txt");
}

TEST_F(FileNoMemoryTest, SetasideWithoutRoomForTheMutexLeavesTheOldObjectWhole) {
    kiv_file_t *old_file = open("moved.txt", KIV_FOPEN_CREATE | KIV_FOPEN_WRITE | KIV_FOPEN_APPEND);
    ASSERT_NE(old_file, nullptr);
    kiv_thread_mutex_t *mutex = old_file->mutex;
    ASSERT_NE(mutex, nullptr);
    // Room for the moved record only.
    leave(sizeof(kiv_file_t));
    kiv_file_t *moved = nullptr;
    kiv_status_t rv;
    {
        kiv_test::MemoryExhaustion exhaust;
        rv = kiv_file_setaside(&moved, old_file, tight_);
    }
    EXPECT_KIV_STATUS(KIV_ENOMEM, rv);
    EXPECT_EQ(old_file->mutex, mutex);
    EXPECT_NE(old_file->handle, INVALID_HANDLE_VALUE);
    expect_still_writes(old_file, "moved.txt");
}

}  // namespace
}  // namespace kiv_test
