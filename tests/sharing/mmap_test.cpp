// Memory maps: the bytes of the file seen through the map and the other way
// round, copy-on-write views that leave the file alone, duplicates in other
// pools, offsets, and the cases that must be refused.
#include <windows.h>

#include <string>

#include "sharing_support.h"

namespace {

using sharing_test::ScratchTest;

// Windows maps views only at file offsets that are multiples of this value, so the tests ask for
// it and build their offsets from it.
kiv_uint32_t granularity() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwAllocationGranularity;
}

// Bytes that differ from offset to offset, so a map at the wrong place shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The factor 7 alone would repeat every 26 bytes; i / 251 shifts the letters by one after
        // each 251. Byte 251 is 'q' where it would have been 'p'. The whole pattern repeats after
        // 26 * 251 = 6526 bytes, which does not divide 65536, so neighbouring units of that size
        // differ.
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return s;
}

// Asks the system about the address without reading from it, so it can be called after the view is
// gone. A failed query counts as not unmapped.
bool is_unmapped(const void *addr) {
    MEMORY_BASIC_INFORMATION info;
    return VirtualQuery(addr, &info, sizeof info) != 0 && info.State == MEM_FREE;
}

// Gives each test its own file "data", two allocation units and 500 bytes long, with the same
// bytes kept in memory to compare against.
class MmapTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        unit = granularity();
        // The odd 500 bytes put the end of the file inside a third unit, so a map can start on
        // that unit's boundary and still have data.
        bytes = pattern(2 * unit + 500);
        put("data", bytes);
    }

    // This name hides the base class's open, so the call to it has to be qualified.
    kiv_file_t *open(kiv_int32_t flags) { return ScratchTest::open("data", flags); }

    kiv_uint32_t unit = 0;
    std::string bytes;
};

TEST_F(MmapTest, ViewStartsOnTheGranularityAndDataIsTheRequestedByte) {
    kiv_file_t *f = open(KIV_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    kiv_mmap_t *mm = nullptr;
    // The offset is rounded down to the unit and the 100 bytes cut off are added to the view: 100
    // + 10 = 110. The caller's size stays 10.
    ASSERT_KIV_OK(kiv_mmap_create(&mm, f, unit + 100, 10, KIV_MMAP_READ, pool));
    EXPECT_EQ(mm->view_start, static_cast<kiv_off_t>(unit));
    EXPECT_EQ(mm->view_offset, 100);
    EXPECT_EQ(mm->view_size, 110u);
    EXPECT_EQ(mm->size, 10u);
    EXPECT_EQ(mm->data, static_cast<char *>(mm->view) + 100);
    EXPECT_EQ(std::string(static_cast<char *>(mm->data), 10), bytes.substr(unit + 100, 10));
}

TEST_F(MmapTest, WritesThroughTheMapReachTheFileAndTheOtherWayRound) {
    kiv_file_t *f = open(KIV_FOPEN_READ | KIV_FOPEN_WRITE);
    ASSERT_NE(f, nullptr);
    kiv_mmap_t *mm = nullptr;
    // The first 3 bytes lie in one unit and the rest in the next. The view has to start at 0 and
    // run over the boundary.
    ASSERT_KIV_OK(kiv_mmap_create(&mm, f, unit - 3, 20, KIV_MMAP_READ | KIV_MMAP_WRITE, pool));
    char *data = static_cast<char *>(mm->data);

    // Across the boundary of two allocation units.
    memcpy(data, "through the map", 15);
    // Nothing is flushed and the map is still open: a plain read of the file must already see the
    // stores.
    kiv_off_t at = unit - 3;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &at));
    char back[15];
    kiv_size_t n = sizeof back;
    ASSERT_KIV_OK(kiv_file_read(f, back, &n));
    ASSERT_EQ(n, sizeof back);
    EXPECT_EQ(std::string(back, n), "through the map");

    at = unit + 2;
    ASSERT_KIV_OK(kiv_file_seek(f, KIV_SET, &at));
    n = 9;
    ASSERT_KIV_OK(kiv_file_write(f, "from file", &n));
    // The map begins at unit - 3, so file offset unit + 2 is byte 5 of the data.
    EXPECT_EQ(std::string(data + 5, 9), "from file");

    ASSERT_KIV_OK(kiv_mmap_delete(mm));
    ASSERT_KIV_OK(kiv_file_close(f));
    std::string expected = bytes;
    // The two writes overlap, so they are replayed in the order they were made. The other way
    // round, the first text would cover the second. The 15 bytes end up as "throufrom filep".
    expected.replace(unit - 3, 15, "through the map");
    expected.replace(unit + 2, 9, "from file");
    EXPECT_EQ(contents("data"), expected);
}

TEST_F(MmapTest, CopyOnWriteMapsLeaveTheFileUnchanged) {
    // Read access is enough: the stores never reach the file.
    kiv_file_t *f = open(KIV_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    kiv_mmap_t *copy = nullptr;
    ASSERT_KIV_OK(kiv_mmap_create(&copy, f, 50, 100, KIV_MMAP_COPY, pool));
    // A second map of the same range is the witness: the store through the first must not show
    // here.
    kiv_mmap_t *plain = nullptr;
    ASSERT_KIV_OK(kiv_mmap_create(&plain, f, 50, 100, KIV_MMAP_READ, pool));
    memcpy(copy->data, "private", 7);
    EXPECT_EQ(std::string(static_cast<char *>(copy->data), 7), "private");
    EXPECT_EQ(std::string(static_cast<char *>(plain->data), 7), bytes.substr(50, 7));

    // Made after the store, so it can only read "private" if it uses the same view. A fresh map of
    // the file would show the old bytes.
    kiv_mmap_t *dup = nullptr;
    ASSERT_KIV_OK(kiv_mmap_dup(&dup, copy, pool));
    EXPECT_EQ(std::string(static_cast<char *>(dup->data), 7), "private") << "a duplicate shares the view";

    ASSERT_KIV_OK(kiv_mmap_delete(copy));
    ASSERT_KIV_OK(kiv_mmap_delete(dup));
    ASSERT_KIV_OK(kiv_file_close(f));
    EXPECT_EQ(contents("data"), bytes);
}

TEST_F(MmapTest, AReadOnlyFileGivesReadMapsOnly) {
    kiv_file_t *f = open(KIV_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    kiv_mmap_t *mm = nullptr;
    // Asking for write access on a file opened for reading fails with the system's own error. The
    // read map below then succeeds on the same file, so the failure has not spoiled it.
    EXPECT_KIV_STATUS(KIV_FROM_OS_ERROR(ERROR_ACCESS_DENIED),
                      kiv_mmap_create(&mm, f, 0, 10, KIV_MMAP_READ | KIV_MMAP_WRITE, pool));
    EXPECT_EQ(mm, nullptr);
    ASSERT_KIV_OK(kiv_mmap_create(&mm, f, 0, 10, KIV_MMAP_READ, pool));
}

TEST_F(MmapTest, ADuplicateOutlivesTheFirstPool) {
    kiv_pool_t *first = nullptr;
    kiv_pool_t *second = nullptr;
    // Two sibling pools, so that destroying the first leaves the second alone.
    ASSERT_KIV_OK(kiv_pool_create(&first, pool));
    ASSERT_KIV_OK(kiv_pool_create(&second, pool));
    kiv_file_t *f = open(KIV_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    kiv_mmap_t *mm = nullptr;
    ASSERT_KIV_OK(kiv_mmap_create(&mm, f, 2 * unit, 100, KIV_MMAP_READ, first));
    kiv_mmap_t *dup = nullptr;
    ASSERT_KIV_OK(kiv_mmap_dup(&dup, mm, second));
    EXPECT_EQ(dup->pool, second);
    EXPECT_EQ(dup->data, mm->data);
    // Kept apart from the records, which must not be read once their pools are destroyed. The
    // address alone is enough for the checks below.
    const void *view = mm->view;

    kiv_pool_destroy(first);
    EXPECT_EQ(std::string(static_cast<char *>(dup->data), 100), bytes.substr(2 * unit, 100));
    EXPECT_FALSE(is_unmapped(view));
    kiv_pool_destroy(second);
    EXPECT_TRUE(is_unmapped(view)) << "the last record unmaps the view";
}

TEST_F(MmapTest, DeletingTwiceAndDuplicatingADeletedMap) {
    kiv_file_t *f = open(KIV_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    kiv_mmap_t *mm = nullptr;
    ASSERT_KIV_OK(kiv_mmap_create(&mm, f, 0, 10, KIV_MMAP_READ, pool));
    const void *view = mm->view;
    ASSERT_KIV_OK(kiv_mmap_delete(mm));
    EXPECT_TRUE(is_unmapped(view));
    EXPECT_KIV_OK(kiv_mmap_delete(mm));
    // Starts out non-null, so the check below proves that the failed call itself stores null.
    kiv_mmap_t *dup = reinterpret_cast<kiv_mmap_t *>(1);
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_mmap_dup(&dup, mm, pool));
    EXPECT_EQ(dup, nullptr);
}

TEST_F(MmapTest, OffsetsReachJustPastTheEnd) {
    kiv_file_t *f = open(KIV_FOPEN_READ);
    ASSERT_NE(f, nullptr);
    kiv_mmap_t *mm = nullptr;
    // With the map starting at file offset 7, its byte 3 is byte 10 of the file.
    ASSERT_KIV_OK(kiv_mmap_create(&mm, f, 7, 10, KIV_MMAP_READ, pool));
    void *addr = nullptr;
    ASSERT_KIV_OK(kiv_mmap_offset(&addr, mm, 3));
    EXPECT_EQ(*static_cast<char *>(addr), bytes[10]);
    // An offset equal to the size gives the address one past the last byte, good for comparing but
    // not for reading. One more, or a negative offset, is refused.
    ASSERT_KIV_OK(kiv_mmap_offset(&addr, mm, 10));
    EXPECT_EQ(addr, static_cast<char *>(mm->data) + 10);
    addr = nullptr;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_mmap_offset(&addr, mm, 11));
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv_mmap_offset(&addr, mm, -1));
    EXPECT_EQ(addr, nullptr);
}

TEST_F(MmapTest, RefusedMapsLeaveNothingBehind) {
    kiv_file_t *plain = open(KIV_FOPEN_READ);
    kiv_file_t *buffered = open(KIV_FOPEN_READ | KIV_FOPEN_BUFFERED);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(buffered, nullptr);
    struct Case {
        const char *name;
        kiv_file_t *file;
        kiv_off_t offset;
        kiv_size_t size;
        kiv_int32_t flags;
        kiv_status_t expected;
    };
    // Each case breaks a single rule and keeps to the others, so the status can only come from
    // that rule.
    const Case cases[] = {
        {"buffered file", buffered, 0, 10, KIV_MMAP_READ, KIV_EBADF},
        {"no file", nullptr, 0, 10, KIV_MMAP_READ, KIV_EBADF},
        {"size 0", plain, 0, 0, KIV_MMAP_READ, KIV_EINVAL},
        {"no access", plain, 0, 10, 0, KIV_EINVAL},
        {"negative offset", plain, -5, 10, KIV_MMAP_READ, KIV_EINVAL},
        // 100 + 0xFFFFFFF0 wraps to an 84-byte view of a file that has them.
        {"view past 4 GB", plain, unit + 100, 0xFFFFFFF0u, KIV_MMAP_READ, KIV_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null start value again: every refusal has to store null, even one that comes
        // before anything is mapped.
        kiv_mmap_t *mm = reinterpret_cast<kiv_mmap_t *>(1);
        EXPECT_KIV_STATUS(c.expected, kiv_mmap_create(&mm, c.file, c.offset, c.size, c.flags, pool));
        EXPECT_EQ(mm, nullptr);
    }
    // Beyond the end of the file: the system refuses it.
    kiv_mmap_t *mm = nullptr;
    // The file ends at two units and 500 bytes, well before this offset. The test leaves open
    // which error the system gives.
    EXPECT_NE(kiv_mmap_create(&mm, plain, 4 * unit, 10, KIV_MMAP_READ, pool), KIV_SUCCESS);
    EXPECT_EQ(mm, nullptr);
    // Starting inside the file and ending past it, for every access: a map
    // whose size the caller trusts must have all of its bytes behind it.
    kiv_file_t *rw = open(KIV_FOPEN_READ | KIV_FOPEN_WRITE);
    ASSERT_NE(rw, nullptr);
    // The file is open for writing here because Windows can grow such a file to fit a larger
    // mapping. The range runs from one unit to five, past the end, and must fail for write access
    // as well, not only for the two that cannot change the file.
    for (kiv_int32_t flags : {KIV_MMAP_READ, KIV_MMAP_WRITE, KIV_MMAP_COPY}) {
        SCOPED_TRACE(flags);
        EXPECT_NE(kiv_mmap_create(&mm, rw, unit, 4 * unit, flags, pool), KIV_SUCCESS);
        EXPECT_EQ(mm, nullptr);
    }
}

}  // namespace
