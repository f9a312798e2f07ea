// The node allocator: size classes, free lists, first fit in slot 0, and the
// bound on kept memory.
#include <cstdint>
#include <vector>

#include "kiv_test.h"
#include "memory/pool_internal.h"

namespace {

// The node header: 24 bytes on the 32-bit build (checked at compile time
// there), larger where pointers are.
constexpr kiv_size_t H = kiv::kMemnodeSize;

class AllocatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_KIV_OK(kiv_allocator_create(&a)); }
    void TearDown() override { kiv_allocator_destroy(a); }

    static kiv_size_t node_size(const kiv_memnode_t *n) {
        return static_cast<kiv_size_t>(n->endp - reinterpret_cast<const char *>(n));
    }
    // Frees a list of separately obtained nodes as one chain.
    void free_chain(std::vector<kiv_memnode_t *> nodes) {
        for (size_t i = 0; i + 1 < nodes.size(); ++i) {
            nodes[i]->next = nodes[i + 1];
        }
        nodes.back()->next = nullptr;
        kiv_allocator_free(a, nodes.front());
    }
    kiv_allocator_t *a = nullptr;
};

TEST_F(AllocatorTest, NodeSizesAreWholePagesOfAtLeast8192) {
    struct Case {
        kiv_size_t request;
        kiv_size_t bytes;
        kiv_uint32_t index;
    } cases[] = {
        {0, 8192, 1},          {1, 8192, 1},          {8192 - H, 8192, 1},    {8193 - H, 12288, 2},
        {12288 - H, 12288, 2}, {12289 - H, 16384, 3}, {86016 - H, 86016, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        kiv_memnode_t *n = kiv_allocator_alloc(a, c.request);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(node_size(n), c.bytes);
        EXPECT_EQ(n->index, c.index);
        EXPECT_EQ(n->first_avail, reinterpret_cast<char *>(n) + H);
        EXPECT_EQ(n->next, nullptr);
        EXPECT_GE(static_cast<kiv_size_t>(n->endp - n->first_avail), c.request);
        kiv_allocator_free(a, n);
    }
}

TEST_F(AllocatorTest, OverflowingRequestsYieldNull) {
    EXPECT_EQ(kiv_allocator_alloc(a, SIZE_MAX), nullptr);
    EXPECT_EQ(kiv_allocator_alloc(a, SIZE_MAX - H), nullptr);
    EXPECT_EQ(kiv_allocator_alloc(a, SIZE_MAX - 4096 - H + 2), nullptr);
    EXPECT_EQ(a->max_index, 0u);
}

TEST_F(AllocatorTest, FreedNodesAreReusedFromTheirSlot) {
    kiv_memnode_t *n = kiv_allocator_alloc(a, 10000);  // 3 pages
    ASSERT_NE(n, nullptr);
    n->first_avail += 100;
    kiv_allocator_free(a, n);
    EXPECT_EQ(a->free[2], n);
    EXPECT_EQ(a->max_index, 2u);
    // A smaller request takes the smallest free node that fits.
    kiv_memnode_t *again = kiv_allocator_alloc(a, 100);
    EXPECT_EQ(again, n);
    EXPECT_EQ(again->first_avail, reinterpret_cast<char *>(n) + H);
    EXPECT_EQ(a->max_index, 0u);
    kiv_allocator_free(a, again);
}

TEST_F(AllocatorTest, LargeNodesGoToSlotZeroAndAreFoundFirstFit) {
    kiv_memnode_t *big = kiv_allocator_alloc(a, 86016 - H);  // index 20
    ASSERT_NE(big, nullptr);
    kiv_allocator_free(a, big);
    EXPECT_EQ(a->free[0], big);
    EXPECT_EQ(a->max_index, 0u);

    // With max_index 0, a request of index 2 gets the slot-0 node.
    kiv_memnode_t *n = kiv_allocator_alloc(a, 9000);
    EXPECT_EQ(n, big);

    // With a node in slot 3 too, the same request gets the slot-3 node.
    kiv_memnode_t *three = kiv_allocator_alloc(a, 16384 - H);
    ASSERT_EQ(three->index, 3u);
    kiv_allocator_free(a, three);
    kiv_allocator_free(a, n);
    EXPECT_EQ(a->max_index, 3u);
    EXPECT_EQ(kiv_allocator_alloc(a, 9000), three);
    EXPECT_EQ(a->free[0], big);
    kiv_allocator_free(a, three);
}

TEST_F(AllocatorTest, LimitKeepsOnlyWhatFitsTheBudget) {
    kiv_allocator_max_free_set(a, 8192);  // 2 pages
    EXPECT_EQ(a->max_free_index, 2u);
    EXPECT_EQ(a->current_free_index, 2u);
    std::vector<kiv_memnode_t *> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(kiv_allocator_alloc(a, 0));
    }
    free_chain(nodes);
    // The first fits the budget of 2 and uses it up; the other two go back.
    EXPECT_EQ(a->free[1], nodes[0]);
    EXPECT_EQ(a->free[1]->next, nullptr);
    EXPECT_EQ(a->current_free_index, 0u);
    // Taking it out raises the budget again, never above the limit.
    kiv_memnode_t *n = kiv_allocator_alloc(a, 0);
    EXPECT_EQ(n, nodes[0]);
    EXPECT_EQ(a->current_free_index, 2u);
    kiv_allocator_free(a, n);
}

TEST_F(AllocatorTest, LimitArithmetic) {
    kiv_allocator_max_free_set(a, 10 * 4096);
    EXPECT_EQ(a->current_free_index, 10u);
    a->current_free_index = 0;
    // Lowering the limit below the used budget wraps and clamps to the limit.
    kiv_allocator_max_free_set(a, 5 * 4096);
    EXPECT_EQ(a->max_free_index, 5u);
    EXPECT_EQ(a->current_free_index, 5u);
    // Partial pages round up; the largest size does not wrap to 0.
    kiv_allocator_max_free_set(a, 4097);
    EXPECT_EQ(a->max_free_index, 2u);
    kiv_allocator_max_free_set(a, SIZE_MAX);
    EXPECT_EQ(a->max_free_index, sizeof(kiv_size_t) == 4 ? 0x100000u : 0xffffffffu);
    kiv_allocator_max_free_set(a, KIV_ALLOCATOR_MAX_FREE_UNLIMITED);
    EXPECT_EQ(a->max_free_index, 0u);
}

TEST_F(AllocatorTest, AccessorsAreFieldReadsAndWrites) {
    EXPECT_EQ(kiv_allocator_mutex_get(a), nullptr);
    EXPECT_EQ(kiv_allocator_owner_get(a), nullptr);
    auto *fake_pool = reinterpret_cast<kiv_pool_t *>(0x1000);
    kiv_allocator_owner_set(a, fake_pool);
    EXPECT_EQ(kiv_allocator_owner_get(a), fake_pool);
    kiv_allocator_owner_set(a, nullptr);
}

}  // namespace
