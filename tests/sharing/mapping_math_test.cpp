// The arithmetic of maps and segments: view layouts, mapping sizes and the
// sizes an attached segment may believe, at the 32-bit edges.
#include <gtest/gtest.h>

#include "kiv_test.h"
#include "sharing/mapping_math.h"

namespace {

// Handed to the functions as their granularity, so the expected numbers are the same on every
// machine.
constexpr kiv_uint32_t kUnit = 65536;

TEST(MappingMath, ViewLayoutsStartOnTheGranularity) {
    struct Case {
        const char *name;
        kiv_off_t offset;
        kiv_size_t size;
        kiv_off_t start, within;
        kiv_size_t view;
    };
    // The start is the offset rounded down to a unit, and the view grows by what was cut off. For
    // the last byte of a unit, 131071 rounds down to 65536, which leaves 65535 within the unit and
    // a view of 65535 + 1 = 65536 bytes. The last two cases end at exactly 0xFFFFFFFF, the largest
    // size 32 bits can hold.
    const Case cases[] = {
        {"one unit plus 100", kUnit + 100, 10, kUnit, 100, 110},
        {"at 0", 0, 1, 0, 0, 1},
        {"last byte of a unit", 2 * kUnit - 1, 1, kUnit, kUnit - 1, kUnit},
        {"beyond 4 GB", (kiv_off_t{1} << 40) + 5, 7, kiv_off_t{1} << 40, 5, 12},
        {"the whole 32-bit range", 0, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu},
        {"up to the last countable byte", 100, 0xFFFFFFFFu - 100, 0, 100, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv::ViewLayout v{};
        ASSERT_KIV_OK(kiv::mmap_view_layout(c.offset, c.size, kUnit, &v));
        EXPECT_EQ(v.view_start, c.start);
        EXPECT_EQ(v.view_offset, c.within);
        EXPECT_EQ(v.view_size, c.view);
    }
}

// A view of offset-within-unit + size bytes that passes 4 GB would wrap into
// a short view while the caller trusts size.
TEST(MappingMath, ViewLayoutsThatWouldWrapAreRefused) {
    struct Case {
        const char *name;
        kiv_off_t offset;
        kiv_size_t size;
        kiv_uint32_t granularity;
    };
    // The first sum is 100 + 0xFFFFFF9C = 2^32, which 32 bits would turn into 0. The second is
    // 0xFFFF + 0xFFFFFFF0, which would come out as 65519. A granularity of 0 leaves no unit to
    // round down to.
    const Case cases[] = {
        {"one byte too many", 100, 0xFFFFFFFFu - 99, kUnit},
        {"near 4 GB from inside a unit", 3 * kUnit + 0xFFFF, 0xFFFFFFF0u, kUnit},
        {"size 0", 0, 0, kUnit},
        {"negative offset", -1, 1, kUnit},
        {"no granularity", 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Marked beforehand, so that a write before the refusal shows in the size.
        kiv::ViewLayout v{-7, -7, 7};
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv::mmap_view_layout(c.offset, c.size, c.granularity, &v));
        EXPECT_EQ(v.view_size, 7u) << "nothing written on failure";
    }
}

TEST(MappingMath, SegmentMappingsHoldTheHeaderRoundedUp) {
    struct Case {
        kiv_size_t requested;
        kiv_uint32_t granularity;
        kiv_size_t expected;
    };
    // The header takes 8 bytes: a request of 65528 just fills one unit, 65529 needs a second, and
    // a request of 0 still takes a whole one. 0xFFFEFFF8 + 8 is 0xFFFF0000, the highest multiple
    // of 64 KiB below 2^32.
    const Case cases[] = {
        {100, kUnit, kUnit},           {0, kUnit, kUnit},      {kUnit - 8, kUnit, kUnit},
        {kUnit - 7, kUnit, 2 * kUnit}, {4096 - 8, 4096, 4096}, {0xFFFEFFF8u, kUnit, 0xFFFF0000u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        kiv_size_t size = 0;
        ASSERT_KIV_OK(kiv::shm_mapping_size(c.requested, c.granularity, &size));
        EXPECT_EQ(size, c.expected);
        EXPECT_GE(size, c.requested + kiv::kShmHeaderBytes);
    }
}

// Computed in 32 bits, 0xFFFFFFFF would give a 64 KiB mapping while the
// segment reports 4 GB.
TEST(MappingMath, SegmentMappingsPast32BitsAreRefused) {
    // The first two pass 2^32 as soon as the header is added. The third does not: 0xFFFEFFF9 + 8
    // is 0xFFFF0001, and only rounding that up to a unit reaches 2^32, so the check must cover the
    // rounding too.
    for (kiv_size_t requested : {kiv_size_t{0xFFFFFFFFu}, kiv_size_t{0xFFFFFFF9u}, kiv_size_t{0xFFFEFFF9u}}) {
        SCOPED_TRACE(requested);
        kiv_size_t size = 123;
        EXPECT_KIV_STATUS(KIV_EINVAL, kiv::shm_mapping_size(requested, kUnit, &size));
        EXPECT_EQ(size, 123u);
    }
    kiv_size_t size = 0;
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv::shm_mapping_size(1, 0, &size));
}

TEST(MappingMath, AttachedSizesNeverPassTheView) {
    struct Case {
        const char *name;
        kiv_uint32_t map_size, length;
        kiv_size_t view;
        kiv_size_t want_map, want_length;
    };
    // The map size and length are what a header claims, the view is what is really mapped. A claim
    // larger than the view is cut to it, and the length to the view less the 8 header bytes: 65529
    // becomes 65528, and a view of 8 bytes leaves 0.
    const Case cases[] = {
        {"honest header", kUnit, 100, kUnit, kUnit, 100},
        {"length filling the view", kUnit, kUnit - 8, kUnit, kUnit, kUnit - 8},
        {"hostile sizes", 0xFFFFFFFFu, 0xFFFFFFF0u, kUnit, kUnit, kUnit - 8},
        {"length just past the view", kUnit, kUnit - 7, kUnit, kUnit, kUnit - 8},
        {"view of the header alone", 8, 1, 8, 8, 0},
        {"small map size kept", 16, 4, kUnit, 16, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv::ShmSizes s{};
        ASSERT_KIV_OK(kiv::shm_sizes_from_header(c.map_size, c.length, c.view, &s));
        EXPECT_EQ(s.map_size, c.want_map);
        EXPECT_EQ(s.length, c.want_length);
    }
    // Seven bytes cannot hold the header, so there is nothing to cut down to and the call fails
    // even for length 0.
    kiv::ShmSizes s{};
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv::shm_sizes_from_header(8, 0, 7, &s));
}

}  // namespace
