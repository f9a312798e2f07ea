// Arrays: growth by doubling, the public header's fields, shared headers,
// joining strings, and sizes that do not fit the signed 32-bit range.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kiv_test.h"

namespace {

// Kept at file scope because the abort callback is a plain function that receives nothing but the
// code.
int abort_calls = 0;
int last_abort_code = 0;

// Returning instead of ending the process lets the refused call come back to the test, which can
// then check its result and the untouched header.
int record_abort(int code) {
    ++abort_calls;
    last_abort_code = code;
    return code;
}

// The fixture builds int arrays from the pool and records the pool's abort callback, so a test can
// check both what a refused call returns and that it was reported exactly once.
class ArrayTest : public kiv_test::PoolTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the callback below is installed on its pool. The
        // counters are file-wide, so they are reset for each test.
        PoolTest::SetUp();
        abort_calls = 0;
        last_abort_code = 0;
        kiv_pool_abort_set(record_abort, pool);
    }

    // The capacity may be smaller than the number of values, and the pushes then grow the array.
    // Tests that depend on a spare slot or on a full array choose it with care.
    kiv_array_header_t *ints(std::initializer_list<int> values, int capacity) {
        kiv_array_header_t *arr = kiv_array_make(pool, capacity, sizeof(int));
        for (int v : values) {
            *static_cast<int *>(kiv_array_push(arr)) = v;
        }
        return arr;
    }

    // Copies just the first nelts elements, so spare slots need checks of their own. The storage
    // is read as int whatever elt_size says.
    static std::vector<int> contents(const kiv_array_header_t *arr) {
        const auto *p = reinterpret_cast<const int *>(arr->elts);
        return std::vector<int>(p, p + arr->nelts);
    }

    // A header over a small real buffer that claims a huge size: growth must
    // be refused before anything is copied from or into it.
    kiv_array_header_t huge_header(int elt_size, int nelts, int nalloc) {
        // The initialisers follow the field order of the public header: pool, elt_size, nelts,
        // nalloc, elts. The header points into the fixture, so it must not outlive the test.
        return kiv_array_header_t{pool, elt_size, nelts, nalloc, small};
    }

    // Clearing the counter at the end lets a loop call this once per case, and lets a later check
    // demand that no further abort happened.
    void expect_enomem_once() {
        EXPECT_EQ(abort_calls, 1);
        EXPECT_EQ(last_abort_code, KIV_ENOMEM);
        abort_calls = 0;
    }

    // Only 64 bytes back the huge headers. Tests also compare elts with this address to see that a
    // refused growth did not replace the storage.
    char small[64] = {};
};

#if !defined(KIV_NATIVE_BUILD)
// Callers of the 32-bit DLL read these fields directly.
static_assert(sizeof(kiv_array_header_t) == 20);
// With 4-byte pointers and 4-byte ints the five fields follow each other without padding, at 0, 4,
// 8, 12 and 16, which gives the total of 20.
static_assert(offsetof(kiv_array_header_t, pool) == 0);
static_assert(offsetof(kiv_array_header_t, elt_size) == 4);
static_assert(offsetof(kiv_array_header_t, nelts) == 8);
static_assert(offsetof(kiv_array_header_t, nalloc) == 12);
static_assert(offsetof(kiv_array_header_t, elts) == 16);
#endif

TEST_F(ArrayTest, MakeGivesZeroFilledStorageAndCapacityAtLeastOne) {
    struct Case {
        int nelts;
        int expected_nalloc;
    } cases[] = {{-5, 1}, {0, 1}, {1, 1}, {7, 7}};
    // Requests of -5 and 0 are both raised to a capacity of 1, while 7 stays 7 and gives 7 * 8 =
    // 56 zero bytes to compare.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nelts);
        kiv_array_header_t *arr = kiv_array_make(pool, c.nelts, 8);
        ASSERT_NE(arr, nullptr);
        EXPECT_EQ(arr->pool, pool);
        EXPECT_EQ(arr->elt_size, 8);
        EXPECT_EQ(arr->nelts, 0);
        EXPECT_EQ(arr->nalloc, c.expected_nalloc);
        const std::string zeros(static_cast<size_t>(c.expected_nalloc) * 8, '\0');
        EXPECT_EQ(std::memcmp(arr->elts, zeros.data(), zeros.size()), 0);
    }
}

TEST_F(ArrayTest, PushDoublesAndKeepsValues) {
    kiv_array_header_t *arr = kiv_array_make(pool, 0, sizeof(int));
    ASSERT_NE(arr, nullptr);
    // Entry i is the capacity after push i + 1: the first push fits in 1, the second doubles to 2,
    // the third to 4, the fourth fits, and the fifth doubles to 8.
    const int expected_nalloc[] = {1, 2, 4, 4, 8};
    for (int i = 0; i < 5; ++i) {
        auto *slot = static_cast<int *>(kiv_array_push(arr));
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(*slot, 0) << "fresh slots are zero";
        *slot = 10 + i;
        EXPECT_EQ(arr->nalloc, expected_nalloc[i]);
        // A growth may move the storage, so the slot is compared with the current elts, read after
        // the push.
        EXPECT_EQ(slot, reinterpret_cast<int *>(arr->elts) + i);
    }
    EXPECT_EQ(contents(arr), (std::vector<int>{10, 11, 12, 13, 14}));
    // The grown storage past the elements is zero.
    EXPECT_EQ(reinterpret_cast<int *>(arr->elts)[5], 0);
    // Five of the eight slots are used, so 5 and 7 are the first and the last spare one.
    EXPECT_EQ(reinterpret_cast<int *>(arr->elts)[7], 0);
}

// Popping only lowers nelts; the returned pointer still refers to the array's storage. The next
// push needs no growth, so it returns the same address with the old 7 in it.
TEST_F(ArrayTest, PopReturnsTheLastSlotWhichPushHandsOutAgain) {
    kiv_array_header_t *arr = ints({3, 7}, 2);
    auto *popped = static_cast<int *>(kiv_array_pop(arr));
    ASSERT_NE(popped, nullptr);
    EXPECT_EQ(*popped, 7);
    EXPECT_EQ(arr->nelts, 1);
    auto *again = static_cast<int *>(kiv_array_push(arr));
    EXPECT_EQ(again, popped);
    EXPECT_EQ(*again, 7) << "a reused slot keeps its bytes";

    kiv_array_clear(arr);
    EXPECT_EQ(arr->nelts, 0);
    EXPECT_EQ(arr->nalloc, 2);
    // After the clear a pop has nothing to return and gives null, yet slot 0 still holds its 3, as
    // the push below shows.
    EXPECT_EQ(kiv_array_pop(arr), nullptr);
    EXPECT_EQ(*static_cast<int *>(kiv_array_push(arr)), 3);
}

// A null array counts as empty, and so does one with spare capacity: the answer depends on nelts
// and not on nalloc.
TEST_F(ArrayTest, IsEmpty) {
    EXPECT_EQ(kiv_is_empty_array(nullptr), 1);
    kiv_array_header_t *arr = ints({}, 3);
    EXPECT_EQ(kiv_is_empty_array(arr), 1);
    kiv_array_push(arr);
    EXPECT_EQ(kiv_is_empty_array(arr), 0);
}

// The capacity doubles from its current value until the sum fits. In the first case 1 + 5 = 6
// elements take it from 2 to 4 to 8; into an empty array of capacity 1, three elements take it
// from 1 to 2 to 4.
TEST_F(ArrayTest, CatGrowsByDoublingUntilEverythingFits) {
    struct Case {
        const char *name;
        std::vector<int> dst;
        int dst_capacity;
        std::vector<int> src;
        int expected_nalloc;
    } cases[] = {
        {"4 is not enough for 6", {1}, 2, {2, 3, 4, 5, 6}, 8},
        {"fits without growth", {1}, 4, {2, 3}, 4},
        {"exact doubling", {1, 2}, 2, {3, 4}, 4},
        {"empty source", {1}, 1, {}, 1},
        {"into empty", {}, 1, {5, 6, 7}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_array_header_t *dst = kiv_array_make(pool, c.dst_capacity, sizeof(int));
        for (int v : c.dst) {
            *static_cast<int *>(kiv_array_push(dst)) = v;
        }
        // The source starts at capacity 1 whatever its length, since only the destination's
        // capacity is checked.
        kiv_array_header_t *src = kiv_array_make(pool, 1, sizeof(int));
        for (int v : c.src) {
            *static_cast<int *>(kiv_array_push(src)) = v;
        }
        kiv_array_cat(dst, src);
        std::vector<int> expected = c.dst;
        expected.insert(expected.end(), c.src.begin(), c.src.end());
        EXPECT_EQ(contents(dst), expected);
        EXPECT_EQ(dst->nalloc, c.expected_nalloc);
        // Storage past the elements is zero after a growth.
        for (int i = dst->nelts; i < dst->nalloc; ++i) {
            EXPECT_EQ(reinterpret_cast<int *>(dst->elts)[i], 0);
        }
    }
}

TEST_F(ArrayTest, CatOfAnArrayOntoItselfDoublesIt) {
    // Six elements do not fit in capacity 3, so there the storage being read from is also the one
    // being replaced. With capacity 8 the elements are appended in place.
    for (int capacity : {3, 8}) {
        SCOPED_TRACE(capacity);
        kiv_array_header_t *arr = ints({1, 2, 3}, capacity);
        kiv_array_cat(arr, arr);
        EXPECT_EQ(contents(arr), (std::vector<int>{1, 2, 3, 1, 2, 3}));
    }
}

TEST_F(ArrayTest, CatFromAHeaderSharingTheStorageOfDst) {
    // A shared header may describe more elements than dst still holds, so
    // the elements it names overlap the place they are appended to.
    kiv_array_header_t *arr = ints({1, 2, 3, 4, 5}, 16);
    // The view is taken while five elements are present and keeps that count when arr drops to
    // two. Appending then reads slots 0 to 4 and writes slots 2 to 6. A plain forward copy would
    // overwrite elements before reading them and end in 1, 2, 1, 2, 1, 2, 1.
    kiv_array_header_t *view = kiv_array_copy_hdr(pool, arr);
    for (int i = 0; i < 3; ++i) {
        kiv_array_pop(arr);
    }
    kiv_array_cat(arr, view);
    // Two plus five elements fit in 16, so no growth hides the overlap by moving to new storage.
    EXPECT_EQ(arr->nalloc, 16);
    EXPECT_EQ(contents(arr), (std::vector<int>{1, 2, 1, 2, 3, 4, 5}));
}

// The mismatch is tried both ways, a source with smaller elements and then one with larger. It is
// ignored silently: the abort callback is for failed allocations and must not run.
TEST_F(ArrayTest, CatOfDifferentElementSizesDoesNothing) {
    kiv_array_header_t *dst = ints({1, 2}, 2);
    char *old_elts = dst->elts;
    kiv_array_header_t *bytes = kiv_array_make(pool, 1, 1);
    *static_cast<char *>(kiv_array_push(bytes)) = 'x';
    kiv_array_cat(dst, bytes);
    EXPECT_EQ(contents(dst), (std::vector<int>{1, 2}));
    EXPECT_EQ(dst->elts, old_elts);

    kiv_array_header_t *wide = kiv_array_make(pool, 1, 16);
    kiv_array_push(wide);
    kiv_array_cat(bytes, wide);
    EXPECT_EQ(bytes->nelts, 1);
    EXPECT_EQ(abort_calls, 0);
}

TEST_F(ArrayTest, CopyHdrSharesStorageUntilItsFirstPush) {
    kiv_array_header_t *src = ints({1, 2, 3}, 8);
    kiv_array_header_t *view = kiv_array_copy_hdr(pool, src);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->elts, src->elts);
    EXPECT_EQ(view->nelts, 3);
    // The view's capacity is its element count, 3, and not the source's 8. Its first push
    // therefore has to grow, from 3 to 6, and that moves it to storage of its own.
    EXPECT_EQ(view->nalloc, 3);
    EXPECT_EQ(view->elt_size, static_cast<int>(sizeof(int)));
    EXPECT_EQ(view->pool, pool);

    // A write through the view before that push is visible in the source, because both still use
    // the same storage.
    reinterpret_cast<int *>(view->elts)[1] = 20;
    EXPECT_EQ(contents(src), (std::vector<int>{1, 20, 3}));

    *static_cast<int *>(kiv_array_push(view)) = 4;
    EXPECT_NE(view->elts, src->elts);
    EXPECT_EQ(view->nalloc, 6);
    EXPECT_EQ(contents(view), (std::vector<int>{1, 20, 3, 4}));
    EXPECT_EQ(contents(src), (std::vector<int>{1, 20, 3}));
    // If the view had taken over the capacity of 8, its 4 would have landed in this slot of the
    // source.
    EXPECT_EQ(reinterpret_cast<int *>(src->elts)[3], 0) << "the source's spare slot is untouched";
}

TEST_F(ArrayTest, AppendLeavesBothInputsAlone) {
    // The first array has room for the extra element, so an append in place would be possible; the
    // result must still get other storage.
    kiv_array_header_t *a = ints({1, 2}, 4);
    kiv_array_header_t *b = ints({3}, 1);
    kiv_array_header_t *res = kiv_array_append(pool, a, b);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(contents(res), (std::vector<int>{1, 2, 3}));
    EXPECT_NE(res->elts, a->elts);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2}));
    EXPECT_EQ(contents(b), (std::vector<int>{3}));

    // With an empty second array the result still shares the first's storage.
    kiv_array_header_t *empty = ints({}, 1);
    kiv_array_header_t *shared = kiv_array_append(pool, a, empty);
    EXPECT_EQ(shared->elts, a->elts);
    EXPECT_EQ(contents(shared), (std::vector<int>{1, 2}));
}

TEST_F(ArrayTest, CopyIsIndependentWithZeroedSpareSlots) {
    kiv_array_header_t *src = ints({4, 5}, 5);
    // The copy must take only the two live elements. The 99 lies within the capacity of 5 but past
    // nelts, so it must read as zero in the copy.
    reinterpret_cast<int *>(src->elts)[3] = 99;  // stale bytes beyond nelts
    kiv_array_header_t *copy = kiv_array_copy(pool, src);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->elts, src->elts);
    EXPECT_EQ(copy->nalloc, 5);
    EXPECT_EQ(contents(copy), (std::vector<int>{4, 5}));
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(reinterpret_cast<int *>(copy->elts)[i], 0);
    }
    reinterpret_cast<int *>(copy->elts)[0] = 40;
    EXPECT_EQ(contents(src), (std::vector<int>{4, 5}));

    // A shared header with no elements copies to a capacity of one.
    kiv_array_header_t *none = kiv_array_copy(pool, kiv_array_copy_hdr(pool, ints({}, 1)));
    EXPECT_EQ(none->nalloc, 1);
    EXPECT_EQ(none->nelts, 0);
}

// A null string adds no text but still counts as an element, so with a comma "a", null, "b" gives
// "a,,b". A zero separator means none at all. Separators stand only between elements: three empty
// strings give two dashes.
TEST_F(ArrayTest, PstrcatJoinsWithOptionalSeparator) {
    struct Case {
        std::vector<const char *> strings;
        char sep;
        const char *expected;
    } cases[] = {
        {{"a", nullptr, "b"}, ',', "a,,b"},
        {{"a", nullptr, "b"}, '\0', "ab"},
        {{}, ',', ""},
        {{"only"}, ';', "only"},
        {{nullptr}, ',', ""},
        {{"", "", ""}, '-', "--"},
        {{"Accept", "text/html", "q=0.9"}, ' ', "Accept text/html q=0.9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // The elements are the string pointers themselves. Capacity 2 makes the cases with three
        // strings grow the array first.
        kiv_array_header_t *arr = kiv_array_make(pool, 2, sizeof(const char *));
        for (const char *s : c.strings) {
            *static_cast<const char **>(kiv_array_push(arr)) = s;
        }
        const char *joined = kiv_array_pstrcat(pool, arr, c.sep);
        ASSERT_NE(joined, nullptr);
        EXPECT_STREQ(joined, c.expected);
    }
}

// Sizes that do not fit a signed 32-bit count of bytes used to wrap: the
// storage was a few bytes while the header claimed a huge capacity, and
// cat's doubling loop could spin forever once the capacity overflowed.
TEST_F(ArrayTest, MakeRefusesSizesBeyondTheSignedRange) {
    // The byte counts are out of range in different ways: 0x40000001 * 4 is 4 after wrapping to 32
    // bits, 0x10000 * 0x10000 wraps to 0, twice INT_MAX fits only an unsigned count, and an
    // element size of -4 is negative.
    struct Case {
        int nelts;
        int elt_size;
    } cases[] = {{0x40000001, 4}, {0x7FFFFFFF, 2}, {2, INT_MAX}, {1, -4}, {0x10000, 0x10000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nelts) + " x " + std::to_string(c.elt_size));
        EXPECT_EQ(kiv_array_make(pool, c.nelts, c.elt_size), nullptr);
        expect_enomem_once();
    }
    // The pool is still fine.
    kiv_array_header_t *ok = kiv_array_make(pool, 4, 4);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->nalloc, 4);
    EXPECT_EQ(abort_calls, 0);
}

TEST_F(ArrayTest, PushRefusesADoublingBeyondTheSignedRange) {
    // Doubling 0x20000000 elements of 4 bytes needs 2^32 bytes, and 0x40000000 of 1 byte needs
    // 2^31, one more than INT_MAX. Twice 0x0AAAAAAB elements of 12 bytes is 2^32 + 8, which would
    // wrap to 8.
    struct Case {
        int elt_size;
        int nalloc;
    } cases[] = {{4, 0x20000000}, {1, 0x40000000}, {1, INT_MAX}, {12, 0x0AAAAAAB}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nalloc);
        // Making nelts equal to nalloc marks the array as full, so the push has to grow. A refusal
        // must leave all three fields below as they were.
        kiv_array_header_t arr = huge_header(c.elt_size, c.nalloc, c.nalloc);
        EXPECT_EQ(kiv_array_push(&arr), nullptr);
        expect_enomem_once();
        EXPECT_EQ(arr.nelts, c.nalloc);
        EXPECT_EQ(arr.nalloc, c.nalloc);
        EXPECT_EQ(arr.elts, small);
    }
}

TEST_F(ArrayTest, CatRefusesSizesBeyondTheSignedRangeAndEnds) {
    // INT_MAX - 4 plus 16 overflows the element count itself, as do two counts of 0x40000000,
    // which add up to 2^31. In the last case the capacity starts at 0, which doubling alone can
    // never raise, and 0x10000001 * 8 bytes is beyond INT_MAX.
    struct Case {
        const char *name;
        int elt_size;
        int dst_nelts;
        int dst_nalloc;
        int src_nelts;
    } cases[] = {
        {"doubling overflows the byte count", 4, 0x20000000, 0x20000000, 1},
        {"element count sum overflows", 1, INT_MAX - 4, INT_MAX - 4, 16},
        {"doubling overflows the element count", 1, 0x40000000, 0x40000000, 0x40000000},
        {"empty destination, huge source", 8, 0, 0, 0x10000001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_array_header_t dst = huge_header(c.elt_size, c.dst_nelts, c.dst_nalloc);
        kiv_array_header_t src = huge_header(c.elt_size, c.src_nelts, c.src_nelts);
        kiv_array_cat(&dst, &src);
        expect_enomem_once();
        EXPECT_EQ(dst.nelts, c.dst_nelts);
        EXPECT_EQ(dst.nalloc, c.dst_nalloc);
        EXPECT_EQ(dst.elts, small);
    }
}

}  // namespace
