// Formatting into pools: in place when the text fits, moving to a roomier
// ring node or fresh nodes when it does not, and leaving the pool's node
// ring in order either way.
#include <climits>
#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kiv_test.h"
#include "memory/pool_internal.h"
// Exhausting memory is a Windows test helper; the native build has none.
#if !defined(KIV_NATIVE_BUILD)
#include "exhaust.h"
#endif

namespace {

// The free space of a fresh pool's first node: 8104 bytes on the 32-bit
// build (8192 less the 24-byte node header and the 64-byte pool record).
constexpr kiv_size_t kFreshPoolSpace = kiv::kMinAlloc - kiv::kMemnodeSize - kiv::kPoolRecordSize;
#if !defined(KIV_NATIVE_BUILD)
static_assert(kFreshPoolSpace == 8104);
#endif

// Bytes of the node the allocator hands out for a request of `size`.
kiv_size_t node_bytes_for(kiv_size_t size) {
    return (size + kiv::kMemnodeSize + kiv::kBoundarySize - 1) & ~(kiv::kBoundarySize - 1);
}

std::string random_text(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, ' ');
    for (char &c : s) {
        c = static_cast<char>('!' + rng() % 94);
    }
    return s;
}

const char *node_start(const kiv_memnode_t *n) {
    return reinterpret_cast<const char *>(n) + kiv::kMemnodeSize;
}

bool in_node(const kiv_memnode_t *n, const void *p) {
    const auto *c = static_cast<const char *>(p);
    return c >= node_start(n) && c < n->endp;
}

kiv_size_t node_bytes(const kiv_memnode_t *n) {
    return static_cast<kiv_size_t>(n->endp - reinterpret_cast<const char *>(n));
}

char *vformat(kiv_pool_t *pool, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *s = kiv_pvsprintf(pool, fmt, ap);
    va_end(ap);
    return s;
}

// A pool with a private allocator, so that node reuse and the allocator's
// free lists are the test's alone.
class PsprintfTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex(&pool, nullptr, nullptr)); }
    void TearDown() override { kiv_pool_destroy(pool); }

    // Leaves exactly `room` free bytes in the active node.
    void leave_room(kiv_size_t room) {
        const kiv_size_t free = kiv::node_free_space(pool->active);
        ASSERT_GE(free, room);
        ASSERT_NE(kiv_palloc(pool, free - room), nullptr);
        ASSERT_EQ(kiv::node_free_space(pool->active), room);
    }

    // The ring is consistent, holds self, and after active its nodes have
    // non-increasing free_index, each matching the node's real free pages.
    void expect_ring_in_order() {
        kiv_memnode_t *active = pool->active;
        ASSERT_EQ(*active->ref, active);
        bool self_seen = active == pool->self;
        kiv_uint32_t previous = UINT_MAX;
        int count = 0;
        for (kiv_memnode_t *n = active->next; n != active; n = n->next) {
            ASSERT_LT(++count, 1000) << "ring does not close";
            ASSERT_EQ(*n->ref, n);
            EXPECT_LE(n->free_index, previous);
            EXPECT_EQ(n->free_index, kiv::node_free_space(n) >> 12);
            previous = n->free_index;
            self_seen = self_seen || n == pool->self;
        }
        EXPECT_TRUE(self_seen);
    }

    int ring_size() const {
        int n = 1;
        for (kiv_memnode_t *p = pool->active->next; p != pool->active; p = p->next) {
            ++n;
        }
        return n;
    }

    kiv_pool_t *pool = nullptr;
};

// The library's own "I64" reads as a flag and a width to the compiler's
// format check, which then warns against the 64-bit argument.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
TEST_F(PsprintfTest, ShortTextsAreFormattedInPlace) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {kiv_psprintf(pool, "%s=%d;", "key", 42), "key=42;"},
        {kiv_psprintf(pool, "[%5d|%-4s|%x|%c|%%]", -17, "ab", 255u, 'Z'), "[  -17|ab  |ff|Z|%]"},
        {vformat(pool, "%s %s", "through", "va_list"), "through va_list"},
        {kiv_psprintf(pool, "%I64d", static_cast<kiv_int64_t>(-1234567890123LL)), "-1234567890123"},
        {kiv_psprintf(pool, "%lld", -1234567890123LL), "-1234567890123"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
    EXPECT_EQ(ring_size(), 1);
}
#pragma GCC diagnostic pop

TEST_F(PsprintfTest, TextStartsRightAfterThePoolRecordAndAdvancesByItsRoundedLength) {
    struct Case {
        const char *fmt;
        kiv_size_t advance;
    } cases[] = {{"", 8}, {"1234567", 8}, {"12345678", 16}, {"%d", 8}, {"%d%d%d%d%d%d%d%d", 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fmt);
        kiv_pool_clear(pool);
        char *s = kiv_psprintf(pool, c.fmt, 0, 0, 0, 0, 0, 0, 0, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s, pool->self_first_avail);
        EXPECT_EQ(static_cast<char *>(kiv_palloc(pool, 1)), s + c.advance);
    }
}

TEST_F(PsprintfTest, EarlierTextInTheNodeIsUntouched) {
    std::vector<std::pair<char *, std::string>> lines;
    for (int i = 0; i < 600; ++i) {
        char *s = kiv_psprintf(pool, "GET /index%d.html HTTP/1.1 line %05d", i, i * 7);
        ASSERT_NE(s, nullptr);
        const std::string number = std::to_string(i * 7);
        lines.emplace_back(s, "GET /index" + std::to_string(i) + ".html HTTP/1.1 line " +
                                  std::string(5 - number.size(), '0') + number);
        ASSERT_NO_FATAL_FAILURE(expect_ring_in_order());
    }
    for (const auto &[ptr, expected] : lines) {
        EXPECT_EQ(std::string(ptr), expected);
    }
    EXPECT_GT(ring_size(), 1) << "600 lines spill out of the first node";
}

// The window keeps the node's last byte for the NUL: a text of room - 1
// characters still fits in place, one more character moves it.
TEST_F(PsprintfTest, NodeBoundaries) {
    struct Case {
        kiv_size_t room;
        size_t length;
        bool in_place;
    } cases[] = {
        {64, 62, true}, {64, 63, true},   {64, 64, false},
        {8, 7, true},   {8, 8, false},    {0, 0, false},  // an exactly full node: the text starts elsewhere
        {0, 5, false},  {16, 500, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.room) + " bytes free, " + std::to_string(c.length) + " characters");
        kiv_pool_clear(pool);
        ASSERT_NO_FATAL_FAILURE(leave_room(c.room));
        kiv_memnode_t *before = pool->active;
        char *mark = before->first_avail;
        const std::string text = random_text(c.length, static_cast<unsigned>(c.room + c.length));
        char *s = kiv_psprintf(pool, "%s", text.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), text);
        if (c.in_place) {
            EXPECT_EQ(s, mark);
            EXPECT_EQ(pool->active, before);
            EXPECT_EQ(before->first_avail, mark + kiv::align8(c.length + 1));
            EXPECT_EQ(ring_size(), 1);
        } else {
            EXPECT_FALSE(in_node(before, s));
            EXPECT_EQ(before->first_avail, mark) << "the node it left has its room back";
            EXPECT_TRUE(in_node(pool->active, s));
            EXPECT_EQ(ring_size(), 2);
        }
        ASSERT_NO_FATAL_FAILURE(expect_ring_in_order());
    }
}

TEST_F(PsprintfTest, GrowthPrefersTheRoomiestRingNode) {
    // A 9000-byte block takes a node of its own; the first node, with all
    // its room free, is filed right after it.
    ASSERT_NE(kiv_palloc(pool, 9000), nullptr);
    kiv_memnode_t *big = pool->active;
    ASSERT_NE(big, pool->self);
    ASSERT_EQ(big->next, pool->self);
    char *big_mark = big->first_avail;

    const std::string text = random_text(4000, 7);
    char *s = kiv_psprintf(pool, "%s", text.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), text);
    EXPECT_EQ(s, pool->self_first_avail);
    EXPECT_EQ(pool->active, pool->self);
    EXPECT_EQ(big->first_avail, big_mark);
    EXPECT_EQ(ring_size(), 2);
    ASSERT_NO_FATAL_FAILURE(expect_ring_in_order());
}

TEST_F(PsprintfTest, OutgrownFreshNodesGoBackToTheAllocator) {
    kiv_allocator_t *allocator = pool->allocator;
    for (kiv_memnode_t *slot : allocator->free) {
        ASSERT_EQ(slot, nullptr);
    }
    const std::string text = random_text(20000, 3);
    char *s = kiv_psprintf(pool, "%s", text.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), text);

    // On the 32-bit build: 8103 characters fill the first node's window
    // and ask for 16206 bytes, a node of 16384. Its window fills at 16359
    // characters, which ask for 32718 bytes: a node of 32768, where the text
    // ends.
    const kiv_size_t first_growth = 2 * (kFreshPoolSpace - 1);
    const kiv_size_t middle_bytes = node_bytes_for(first_growth);
    const kiv_size_t last_growth = 2 * (middle_bytes - kiv::kMemnodeSize - 1);
    ASSERT_LT(middle_bytes - kiv::kMemnodeSize, text.size()) << "the text must outgrow two nodes";
#if !defined(KIV_NATIVE_BUILD)
    EXPECT_EQ(middle_bytes, 16384u);
    EXPECT_EQ(node_bytes_for(last_growth), 32768u);
#endif
    kiv_memnode_t *node = pool->active;
    EXPECT_NE(node, pool->self);
    EXPECT_TRUE(in_node(node, s));
    EXPECT_EQ(s, node_start(node));
    EXPECT_EQ(node_bytes(node), node_bytes_for(last_growth));
    EXPECT_GE(node_bytes(node) - kiv::kMemnodeSize, last_growth);
    EXPECT_EQ(node->first_avail, s + kiv::align8(text.size() + 1));
    const kiv_uint32_t middle_index = static_cast<kiv_uint32_t>(middle_bytes / kiv::kBoundarySize - 1);
    ASSERT_NE(allocator->free[middle_index], nullptr);
    EXPECT_EQ(node_bytes(allocator->free[middle_index]), middle_bytes);
    EXPECT_EQ(allocator->free[middle_index]->next, nullptr);
    EXPECT_EQ(ring_size(), 2);
    EXPECT_EQ(pool->self->first_avail, pool->self_first_avail) << "the first node got its room back";
    ASSERT_NO_FATAL_FAILURE(expect_ring_in_order());
}

TEST_F(PsprintfTest, VeryLongTextsAndThePoolStaysUsable) {
    const size_t lengths[] = {100 * 1024 + 7, 300000, 1 << 20};
    std::vector<std::pair<char *, std::string>> texts;
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        const std::string head = random_text(len / 3, static_cast<unsigned>(len));
        const std::string tail = random_text(len - len / 3, static_cast<unsigned>(len + 1));
        char *s = kiv_psprintf(pool, "<%s|%d|%s>", head.c_str(), static_cast<int>(len), tail.c_str());
        ASSERT_NE(s, nullptr);
        const std::string expected = "<" + head + "|" + std::to_string(len) + "|" + tail + ">";
        EXPECT_EQ(std::strlen(s), expected.size());
        EXPECT_EQ(std::string(s), expected);
        texts.emplace_back(s, expected);
        ASSERT_NO_FATAL_FAILURE(expect_ring_in_order());

        // Ordinary allocations and short texts carry on.
        auto *block = static_cast<char *>(kiv_palloc(pool, 100));
        ASSERT_NE(block, nullptr);
        std::memset(block, 'b', 100);
        char *line = kiv_psprintf(pool, "after %u", static_cast<unsigned>(len));
        EXPECT_EQ(std::string(line), "after " + std::to_string(len));
        ASSERT_NO_FATAL_FAILURE(expect_ring_in_order());
    }
    for (const auto &[ptr, expected] : texts) {
        EXPECT_EQ(std::string(ptr), expected);
    }

    kiv_pool_clear(pool);
    EXPECT_EQ(ring_size(), 1);
    char *again = kiv_psprintf(pool, "%s", "fresh");
    EXPECT_EQ(again, pool->self_first_avail);
    EXPECT_STREQ(again, "fresh");
}

TEST_F(PsprintfTest, ManyGrowingTextsKeepTheRingInOrder) {
    std::mt19937 rng(99);
    std::vector<std::pair<char *, std::string>> texts;
    for (int i = 0; i < 300; ++i) {
        const size_t len = rng() % 3 == 0 ? rng() % 30000 : rng() % 200;
        if (rng() % 4 == 0) {
            ASSERT_NE(kiv_palloc(pool, rng() % 20000), nullptr);
        }
        const std::string text = random_text(len, static_cast<unsigned>(i));
        char *s = kiv_psprintf(pool, "%s", text.c_str());
        ASSERT_NE(s, nullptr);
        texts.emplace_back(s, text);
        ASSERT_NO_FATAL_FAILURE(expect_ring_in_order());
    }
    for (const auto &[ptr, expected] : texts) {
        ASSERT_EQ(std::string(ptr), expected);
    }
}

// A child pool shares its parent's allocator. Fresh nodes of odd sizes are
// kept out of the global allocator, whose free lists other tests observe.
TEST_F(PsprintfTest, WorksInAChildPool) {
    kiv_pool_t *child = nullptr;
    ASSERT_KIV_OK(kiv_pool_create(&child, pool));
    ASSERT_EQ(child->allocator, pool->allocator);
    const std::string text = random_text(50000, 11);
    char *s = kiv_psprintf(child, "%s/%s", text.c_str(), "end");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), text + "/end");
    kiv_pool_destroy(child);
}

#if !defined(KIV_NATIVE_BUILD)
// The text outgrows its node while the C run-time has no memory for a new
// one: null, the abort function told, and the pool as usable as before.
TEST(PsprintfNoMemory, GrowthThatCannotGetANodeFailsCleanly) {
    static int aborts;
    aborts = 0;
    kiv_pool_t *p = nullptr;
    ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex(
        &p, [](int) { return ++aborts, 0; }, nullptr));
    const std::string long_text(20000, 'x');
    char *text = nullptr;
    {
        kiv_test::MemoryExhaustion exhaust;
        text = kiv_psprintf(p, "start %s end", long_text.c_str());
    }
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(aborts, 1);
    char *after = kiv_psprintf(p, "%d %s", 42, long_text.c_str());
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::strlen(after), 3 + long_text.size());
    kiv_pool_destroy(p);
}
#endif

}  // namespace
