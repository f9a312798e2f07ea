// Pools: allocation layout, the node ring, cleanup order, the tree and the
// counted start-up of the pool system.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform.h"
#include "kiv_test.h"
#include "memory/pool_internal.h"

namespace {

using kiv_test::PoolTest;

// Turns a pointer into a number, so that offsets and alignment can be checked across the node
// header and the pool record without pointer arithmetic between different objects.
std::uintptr_t addr(const void *p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Node header and pool record: 24 and 64 bytes on the 32-bit build (checked
// at compile time there), larger where pointers are.
constexpr kiv_size_t H = kiv::kMemnodeSize;
// The pool record follows the node header, so the first allocation of a pool starts H + R bytes
// into its first node: 88 on the 32-bit build.
constexpr kiv_size_t R = kiv::kPoolRecordSize;

// Checks the ring's links and that the nodes after active are in
// non-increasing order of free pages.
void expect_ring_invariant(const kiv_pool_t *pool) {
    const kiv_memnode_t *active = pool->active;
    const kiv_memnode_t *n = active;
    // The highest value lets the first node after active pass, whatever its free page count.
    kiv_uint32_t last = UINT32_MAX;
    int count = 0;
    do {
        // A node's ref holds the address of the pointer that leads to it, which is its
        // predecessor's next field. Both directions are checked, since unlinking a node writes
        // through ref.
        ASSERT_EQ(*n->ref, n) << "broken back link";
        ASSERT_EQ(n->next->ref, &n->next) << "broken forward link";
        // The active node is exempt from the order: allocations are served from it, so its free
        // space changes without it being moved.
        if (n != active) {
            EXPECT_LE(n->free_index, last) << "ring out of order at node " << count;
            last = n->free_index;
        }
        n = n->next;
        // Stops the walk if a damaged ring never comes back to active.
        ASSERT_LT(++count, 100000);
    } while (n != active);
}

// Counts from self, the node that holds the pool record, so the result is at least 1. It relies on
// a closed ring and has no bound of its own.
int ring_size(const kiv_pool_t *pool) {
    int count = 0;
    const kiv_memnode_t *n = pool->self;
    do {
        ++count;
        n = n->next;
    } while (n != pool->self);
    return count;
}

TEST_F(PoolTest, RecordSitsAtTheStartOfAnExactly8192ByteFirstNode) {
    const kiv_memnode_t *self = pool->self;
    EXPECT_EQ(self->endp - reinterpret_cast<const char *>(self), 8192);
    EXPECT_EQ(addr(pool), addr(self) + H);
    EXPECT_EQ(pool->self_first_avail, reinterpret_cast<const char *>(pool) + R);
    EXPECT_EQ(pool->active, self);
    EXPECT_EQ(self->next, self);
    // A request of one byte is served directly behind the record, so nothing else has been taken
    // from the pool at this point.
    EXPECT_EQ(kiv_palloc(pool, 1), pool->self_first_avail);
}

TEST_F(PoolTest, AllocationsAreRoundedTo8Bytes) {
    char *first = static_cast<char *>(kiv_palloc(pool, 0));
    EXPECT_EQ(kiv_palloc(pool, 0), first) << "size 0 does not advance";
    for (int i = 0; i < 9; ++i) {
        // Each one-byte request takes 8 bytes, so nine of them use 72. The 13 bytes requested
        // further down take 16, which puts the following block at 72 + 16 = 88.
        EXPECT_EQ(kiv_palloc(pool, 1), first + 8 * i);
    }
    EXPECT_EQ(kiv_palloc(pool, 0), first + 72);
    EXPECT_EQ(kiv_palloc(pool, 13), first + 72);
    EXPECT_EQ(kiv_palloc(pool, 8), first + 88);
    EXPECT_EQ(addr(first) % 8, 0u);
}

TEST_F(PoolTest, LargeRequestGetsItsOwnNodeAndTheOldOneIsRefiled) {
    char *small = static_cast<char *>(kiv_palloc(pool, 100));
    kiv_memnode_t *first = pool->active;
    void *big = kiv_palloc(pool, 20000);  // more than a first node holds
    ASSERT_NE(big, nullptr);
    EXPECT_NE(pool->active, first);
    EXPECT_EQ(pool->active->index, 4u);  // 20000 + the header rounds up to 5 pages
    EXPECT_EQ(pool->active->next, first);
    // The 100 bytes taken earlier count as 104 after rounding. On the 32-bit build 8192 - 24 - 64
    // - 104 = 8000 bytes remain, and only whole pages count: 8000 / 4096 = 1.
    EXPECT_EQ(first->free_index, (8192 - H - R - 104) / 4096);  // one whole page on 32-bit
    // The next small allocation still fits the new active node.
    char *after = static_cast<char *>(kiv_palloc(pool, 8));
    // 20000 is already a multiple of 8, so no padding comes between the blocks. The five-page node
    // has 20480 bytes, which leaves room for this request behind the header and the big block.
    EXPECT_EQ(after, static_cast<char *>(big) + 20000);
    EXPECT_NE(small, nullptr);
    expect_ring_invariant(pool);
}

TEST_F(PoolTest, RingStaysOrderedUnderMixedAllocations) {
    // A fixed seed makes each run request the same sizes, so a failure can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 3000; ++i) {
        // About a third of the requests range up to 29999 bytes and often need a new node; the
        // others stay below 200 and fill the space left over.
        const kiv_size_t size = (next() >> 8) % 3 == 0 ? (next() >> 8) % 30000 : (next() >> 8) % 200;
        auto *p = static_cast<unsigned char *>(kiv_palloc(pool, size));
        ASSERT_NE(p, nullptr);
        if (size > 0) {
            // Writing both ends of the block touches its whole extent, so a block that overlapped
            // a node header would damage the links checked at the end.
            p[0] = 0xAB;
            p[size - 1] = 0xCD;
        }
    }
    expect_ring_invariant(pool);
}

TEST_F(PoolTest, ClearKeepsTheFirstNodeAndRestartsAfterTheRecord) {
    kiv_memnode_t *self = pool->self;
    for (int i = 0; i < 10; ++i) {
        // An 8192-byte node has room for only one block of 5000, so the loop makes the ring grow.
        kiv_palloc(pool, 5000);
    }
    EXPECT_GT(ring_size(pool), 1);
    kiv_pool_clear(pool);
    EXPECT_EQ(pool->active, self);
    EXPECT_EQ(ring_size(pool), 1);
    EXPECT_EQ(kiv_palloc(pool, 8), pool->self_first_avail);
    // The nodes went back to the allocator and are reused.
    kiv_allocator_t *a = kiv_pool_allocator_get(pool);
    // 5000 bytes plus the header need two pages, and nodes of that size are filed in slot 1.
    EXPECT_NE(a->free[1], nullptr);
}

TEST_F(PoolTest, PcallocZeroFills) {
    auto *p = static_cast<unsigned char *>(kiv_palloc(pool, 64));
    // Leaves non-zero bytes behind. After the clear the same address is handed out again, so the
    // zeros found below must come from kiv_pcalloc and not from fresh memory.
    std::memset(p, 0xFF, 64);
    kiv_pool_clear(pool);
    auto *z = static_cast<unsigned char *>(kiv_pcalloc(pool, 64));
    ASSERT_EQ(z, p);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(z[i], 0) << i;
    }
}

// Records the order in which cleanups run.
struct Trace {
    std::vector<std::string> events;
};

// The data argument for the recording cleanups. The pool keeps only a pointer to it, so it must
// outlive the clear or destroy that runs the cleanup.
struct Tagged {
    Trace *trace;
    std::string name;
};

kiv_status_t record_plain(void *data) {
    auto *t = static_cast<Tagged *>(data);
    t->trace->events.push_back(t->name);
    return KIV_SUCCESS;
}

// Does the same as record_plain but marks the name with an apostrophe. With one data pointer and
// two functions, the tests can tell whether a registration is matched on both.
kiv_status_t record_other(void *data) {
    auto *t = static_cast<Tagged *>(data);
    t->trace->events.push_back(t->name + "'");
    return KIV_SUCCESS;
}

#if defined(KIV_ASAN)
// Under the address sanitizer the unused space of a node is unaddressable,
// and so is what a clear gives back.
TEST_F(PoolTest, AccessPastAnAllocationIsCaught) {
    // The threadsafe style starts the test program again for the death check instead of continuing
    // in a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char *p = static_cast<char *>(kiv_palloc(pool, 16));
    // Offset 16 is the first byte after a request that needs no rounding. After the clear even
    // offset 0 of the same block must be caught.
    EXPECT_DEATH(
        {
            volatile char c = p[16];
            (void)c;
        },
        "use-after-poison");
    kiv_pool_clear(pool);
    EXPECT_DEATH(
        {
            volatile char c = p[0];
            (void)c;
        },
        "use-after-poison");
}
#endif

// Destroying the parent runs its pre-cleanup while both children are still alive, then takes down
// b, the younger child, before a. Each child goes through the same sequence itself, so A-pre comes
// before A. The parent's own cleanups come last, so they can count on the children being gone.
TEST(PoolOrder, PreCleanupsThenChildrenYoungestFirstThenCleanupsNewestFirst) {
    Trace trace;
    kiv_pool_t *parent, *a, *b;
    ASSERT_KIV_OK(kiv_pool_create(&parent, nullptr));
    ASSERT_KIV_OK(kiv_pool_create(&a, parent));
    ASSERT_KIV_OK(kiv_pool_create(&b, parent));
    Tagged pre{&trace, "parent-pre"}, c1{&trace, "parent-1"}, c2{&trace, "parent-2"};
    Tagged ta{&trace, "A"}, tb{&trace, "B"}, tapre{&trace, "A-pre"};
    kiv_pool_cleanup_register(parent, &c1, record_plain, kiv_pool_cleanup_null);
    kiv_pool_pre_cleanup_register(parent, &pre, record_plain);
    kiv_pool_cleanup_register(parent, &c2, record_plain, kiv_pool_cleanup_null);
    kiv_pool_cleanup_register(a, &ta, record_plain, kiv_pool_cleanup_null);
    kiv_pool_pre_cleanup_register(a, &tapre, record_plain);
    kiv_pool_cleanup_register(b, &tb, record_plain, kiv_pool_cleanup_null);

    kiv_pool_destroy(parent);
    const std::vector<std::string> want = {"parent-pre", "B", "A-pre", "A", "parent-2", "parent-1"};
    EXPECT_EQ(trace.events, want);
}

TEST_F(PoolTest, RepeatedRegistrationsRunEachAndKillRemovesTheNewest) {
    Trace trace;
    Tagged d{&trace, "f1"};
    kiv_pool_cleanup_register(pool, &d, record_plain, nullptr);
    kiv_pool_cleanup_register(pool, &d, record_other, nullptr);
    kiv_pool_cleanup_register(pool, &d, record_plain, nullptr);
    kiv_pool_clear(pool);
    // The same pair registered twice is not merged: there are three records and three calls.
    EXPECT_EQ(trace.events, (std::vector<std::string>{"f1", "f1'", "f1"}));

    trace.events.clear();
    Tagged first{&trace, "first"};
    Tagged last{&trace, "last"};
    kiv_pool_cleanup_register(pool, &first, record_plain, nullptr);
    kiv_pool_cleanup_register(pool, &d, record_other, nullptr);
    kiv_pool_cleanup_register(pool, &last, record_plain, nullptr);
    kiv_pool_cleanup_register(pool, &first, record_plain, nullptr);
    // Newest first, the list is first, last, f1', first. The kill removes the leading entry. Had
    // it taken the oldest one instead, the trace would begin with "first".
    kiv_pool_cleanup_kill(pool, &first, record_plain);
    kiv_pool_cleanup_kill(pool, &d, record_plain);  // no such pair: nothing happens
    kiv_pool_clear(pool);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"last", "f1'", "first"}));
}

TEST_F(PoolTest, KilledRecordsAreReused) {
    Trace trace;
    Tagged d{&trace, "x"};
    kiv_pool_cleanup_register(pool, &d, record_plain, nullptr);
    kiv_cleanup_t *record = pool->cleanups;
    kiv_pool_cleanup_kill(pool, &d, record_plain);
    EXPECT_EQ(pool->cleanups, nullptr);
    // A killed record moves to the pool's free list, and the next registration takes it from
    // there. Repeated register and kill pairs therefore do not use up pool memory, which is
    // otherwise given back only by a clear or destroy.
    EXPECT_EQ(pool->free_cleanups, record);
    kiv_pool_cleanup_register(pool, &d, record_other, nullptr);
    EXPECT_EQ(pool->cleanups, record);
    EXPECT_EQ(pool->free_cleanups, nullptr);
    kiv_pool_clear(pool);  // before trace goes out of scope
}

TEST_F(PoolTest, KillTakesOneFromEachList) {
    Trace trace;
    Tagged d{&trace, "d"};
    kiv_pool_cleanup_register(pool, &d, record_plain, nullptr);
    kiv_pool_pre_cleanup_register(pool, &d, record_plain);
    // A single call removes the matching entry from the ordinary and from the pre-cleanup list, so
    // the clear finds nothing to run.
    kiv_pool_cleanup_kill(pool, &d, record_plain);
    kiv_pool_clear(pool);
    EXPECT_TRUE(trace.events.empty());
}

TEST_F(PoolTest, CleanupRunCallsEvenWhenNotRegistered) {
    Trace trace;
    Tagged d{&trace, "d"};
    // The function is called even though the pool has no such entry. When there is one, as in the
    // second call, it is removed as well, so the total stays at two after the clear.
    EXPECT_KIV_OK(kiv_pool_cleanup_run(pool, &d, record_plain));
    EXPECT_EQ(trace.events.size(), 1u);
    kiv_pool_cleanup_register(pool, &d, record_plain, nullptr);
    EXPECT_KIV_OK(kiv_pool_cleanup_run(pool, &d, record_plain));
    kiv_pool_clear(pool);
    EXPECT_EQ(trace.events.size(), 2u) << "a run cleanup must not run again";
}

TEST_F(PoolTest, ChildCleanupIsStoredOnTheFirstMatchOnly) {
    Trace trace;
    Tagged d{&trace, "d"};
    kiv_pool_cleanup_register(pool, &d, record_plain, nullptr);
    kiv_pool_cleanup_register(pool, &d, record_plain, nullptr);
    kiv_pool_child_cleanup_set(pool, &d, record_plain, record_other);
    // The search starts at the newest registration, which is the head of the list; the older
    // record with the same pair keeps its null child function.
    EXPECT_EQ(pool->cleanups->child_cleanup_fn, record_other);
    EXPECT_EQ(pool->cleanups->next->child_cleanup_fn, nullptr);
    kiv_pool_clear(pool);
}

// A cleanup that registers another cleanup on the same pool while the
// cleanups are running: the new one runs next.
struct Chain {
    kiv_pool_t *pool;
    Trace *trace;
    Tagged next;
};

// Registers on the pool that is being cleared. The new entry refers to the next member of the
// Chain, so that object must live until the clear has finished.
kiv_status_t register_more(void *data) {
    auto *c = static_cast<Chain *>(data);
    c->trace->events.push_back("outer");
    kiv_pool_cleanup_register(c->pool, &c->next, record_plain, nullptr);
    return KIV_SUCCESS;
}

TEST_F(PoolTest, CleanupRegisteredByARunningCleanupRunsNext) {
    Trace trace;
    Tagged older{&trace, "older"};
    Chain chain{pool, &trace, {&trace, "inner"}};
    kiv_pool_cleanup_register(pool, &older, record_plain, nullptr);
    kiv_pool_cleanup_register(pool, &chain, register_more, nullptr);
    kiv_pool_clear(pool);
    // The new entry goes to the head of the list and is picked up before the older one. Walking a
    // copy of the list taken beforehand would miss "inner".
    EXPECT_EQ(trace.events, (std::vector<std::string>{"outer", "inner", "older"}));
}

// With a null pool each of these calls returns without recording or running anything, so callers
// need no check of their own.
TEST_F(PoolTest, NullPoolRegistrationsAreIgnored) {
    Trace trace;
    Tagged d{&trace, "d"};
    kiv_pool_cleanup_register(nullptr, &d, record_plain, nullptr);
    kiv_pool_pre_cleanup_register(nullptr, &d, record_plain);
    kiv_pool_cleanup_kill(nullptr, &d, record_plain);
    kiv_pool_child_cleanup_set(nullptr, &d, record_plain, nullptr);
    EXPECT_TRUE(trace.events.empty());
}

TEST_F(PoolTest, TreeLinksAndAncestry) {
    kiv_pool_t *a, *b, *grandchild;
    ASSERT_KIV_OK(kiv_pool_create(&a, pool));
    ASSERT_KIV_OK(kiv_pool_create(&b, pool));
    ASSERT_KIV_OK(kiv_pool_create(&grandchild, a));
    EXPECT_EQ(pool->child, b);
    EXPECT_EQ(b->sibling, a);
    // As in the node ring, ref is the address of the pointer that leads to this pool: the sibling
    // field of the younger child, or the parent's child field for the youngest.
    EXPECT_EQ(a->ref, &b->sibling);
    EXPECT_EQ(kiv_pool_parent_get(grandchild), a);

    // A null pool counts as the ancestor of each pool, and a pool counts as its own ancestor.
    EXPECT_EQ(kiv_pool_is_ancestor(nullptr, a), 1);
    EXPECT_EQ(kiv_pool_is_ancestor(a, a), 1);
    EXPECT_EQ(kiv_pool_is_ancestor(pool, grandchild), 1);
    EXPECT_EQ(kiv_pool_is_ancestor(a, pool), 0);
    EXPECT_EQ(kiv_pool_is_ancestor(b, grandchild), 0);

    // Destroying the middle child relinks its siblings.
    kiv_pool_destroy(b);
    EXPECT_EQ(pool->child, a);
    EXPECT_EQ(a->ref, &pool->child);
    // Clearing destroys the remaining child together with its own child, so both pointers dangle
    // from here on.
    kiv_pool_clear(pool);
    EXPECT_EQ(pool->child, nullptr);
}

TEST_F(PoolTest, ChildrenInheritAbortFunctionAndAllocator) {
    auto abort_fn = [](int) { return 0; };
    kiv_pool_abort_set(abort_fn, pool);
    EXPECT_EQ(kiv_pool_abort_get(pool), abort_fn);
    kiv_pool_t *child;
    ASSERT_KIV_OK(kiv_pool_create(&child, pool));
    EXPECT_EQ(kiv_pool_abort_get(child), abort_fn);
    EXPECT_EQ(kiv_pool_allocator_get(child), kiv_pool_allocator_get(pool));
    kiv_pool_tag(child, "child");
    EXPECT_STREQ(child->tag, "child");
    kiv_pool_clear(pool);
    EXPECT_EQ(kiv_pool_abort_get(pool), abort_fn) << "clear keeps the abort function";
}

// The abort function receives only the status code, so the test has to get the value out through a
// global.
int g_abort_code = 0;
int record_abort(int code) {
    g_abort_code = code;
    return code;
}

TEST_F(PoolTest, OutOfMemoryCallsTheAbortFunctionAndChangesNothing) {
    kiv_pool_abort_set(record_abort, pool);
    void *before = kiv_palloc(pool, 0);
    // The sizes fail at different stages. Rounding SIZE_MAX - 6 up to 8 wraps to 0. SIZE_MAX - 100
    // survives that rounding, but wraps once the header and the rounding to pages are added. Three
    // quarters of the range does not wrap at all and is simply more than the system can supply.
    for (kiv_size_t size : {SIZE_MAX, SIZE_MAX - 6, SIZE_MAX - 100, SIZE_MAX / 4 * 3}) {
        SCOPED_TRACE(size);
        g_abort_code = 0;
        EXPECT_EQ(kiv_palloc(pool, size), nullptr);
        EXPECT_EQ(kiv_pcalloc(pool, size), nullptr);
        EXPECT_EQ(g_abort_code, KIV_ENOMEM);
    }
    // A request of size 0 returns the current position without advancing it, so equal pointers
    // show that the failures took nothing from the active node.
    EXPECT_EQ(kiv_palloc(pool, 0), before);
    EXPECT_EQ(ring_size(pool), 1);
}

TEST(PoolUnmanaged, PrivateAllocatorGoesWithThePool) {
    kiv_pool_t *p;
    ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex(&p, nullptr, nullptr));
    EXPECT_EQ(kiv_pool_parent_get(p), nullptr);
    kiv_allocator_t *a = kiv_pool_allocator_get(p);
    // The pool is the owner of the allocator made for it, so destroying the pool also releases the
    // allocator and no separate destroy follows.
    EXPECT_EQ(kiv_allocator_owner_get(a), p);
    EXPECT_EQ(kiv_allocator_mutex_get(a), nullptr);
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(kiv_palloc(p, 3000), nullptr);
    }
    kiv_pool_t *child;
    ASSERT_KIV_OK(kiv_pool_create(&child, p));
    // The child draws on the parent's private allocator. It has to be gone before that allocator
    // is, which destroying the parent takes care of.
    EXPECT_EQ(kiv_pool_allocator_get(child), a);
    kiv_pool_destroy(p);

    ASSERT_KIV_OK(kiv_pool_create_core_ex(&p, nullptr, nullptr));
    kiv_pool_destroy(p);
}

TEST(PoolUnmanaged, SharedAllocatorStaysWithItsCreator) {
    kiv_allocator_t *a;
    ASSERT_KIV_OK(kiv_allocator_create(&a));
    kiv_pool_t *p;
    ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex(&p, nullptr, a));
    EXPECT_EQ(kiv_allocator_owner_get(a), nullptr);
    kiv_pool_destroy(p);
    // The record lies H bytes into its node, so stepping back by H gives the node itself. Finding
    // it in slot 1 shows that the pool returned its memory without destroying the shared
    // allocator. Here p is used only as an address.
    EXPECT_EQ(a->free[1], reinterpret_cast<kiv_memnode_t *>(reinterpret_cast<char *>(p) - H));
    kiv_allocator_destroy(a);
}

// A child with an allocator of its own under a parent whose allocator is
// guarded: the child's nodes come from its own allocator, its linking into
// the parent's list happens under the parent's mutex, and it goes with the
// parent (or on its own) without touching the parent's allocator.
TEST_F(PoolTest, ChildWithItsOwnAllocatorUnderAGuardedParent) {
    kiv_allocator_t *mine = nullptr;
    ASSERT_KIV_OK(kiv_allocator_create(&mine));
    kiv_thread_mutex_t *guard = nullptr;
    // The mutex is allocated from the parent pool, so it must not be used by the allocator after
    // that pool is cleared or destroyed.
    ASSERT_KIV_OK(kiv_thread_mutex_create(&guard, KIV_THREAD_MUTEX_DEFAULT, pool));
    kiv_allocator_mutex_set(mine, guard);
    EXPECT_EQ(kiv_allocator_mutex_get(mine), guard);

    kiv_allocator_t *parents = kiv_pool_allocator_get(pool);
    ASSERT_NE(kiv_allocator_mutex_get(parents), nullptr) << "children of the global pool share its guard";
    kiv_pool_t *a = nullptr;
    kiv_pool_t *b = nullptr;
    ASSERT_KIV_OK(kiv_pool_create_ex_debug(&a, pool, nullptr, mine, "test:1"));
    ASSERT_KIV_OK(kiv_pool_create_ex(&b, pool, nullptr, mine));
    EXPECT_EQ(kiv_pool_allocator_get(a), mine);
    EXPECT_EQ(kiv_pool_parent_get(a), pool);
    EXPECT_EQ(pool->child, b) << "the youngest child first";
    EXPECT_EQ(b->sibling, a);
    EXPECT_EQ(a->ref, &b->sibling);
    // Too large for the first node, so a further node has to come from the child's own allocator.
    ASSERT_NE(kiv_palloc_debug(a, 20000, "test:2"), nullptr);
    auto *zeroed = static_cast<unsigned char *>(kiv_pcalloc_debug(b, 64, "test:3"));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[0] | zeroed[63], 0);
    // The guard is held by nobody afterwards.
    EXPECT_KIV_OK(kiv_thread_mutex_trylock(guard));
    kiv_thread_mutex_unlock(guard);

    kiv_pool_clear_debug(a, "test:4");
    kiv_pool_destroy_debug(a, "test:5");
    EXPECT_EQ(pool->child, b);
    EXPECT_EQ(b->sibling, nullptr);
    // Its nodes went back to its own allocator.
    int kept = 0;
    for (kiv_memnode_t *n : mine->free) {
        // Adds one for each slot that holds a node. It counts occupied slots, not nodes, which is
        // enough to show that something came back.
        kept += n != nullptr;
    }
    EXPECT_GT(kept, 0);
    kiv_pool_destroy(b);
    EXPECT_EQ(pool->child, nullptr);
    // Both children are gone by now, so their nodes are back in this allocator. The guard is taken
    // off before the allocator is destroyed, while the pool holding the mutex is still alive.
    kiv_allocator_mutex_set(mine, nullptr);
    kiv_allocator_destroy(mine);
}

// The other debug forms are the same operations.
TEST(PoolDebugForms, CreateAndDestroy) {
    kiv_pool_t *core = nullptr;
    ASSERT_KIV_OK(kiv_pool_create_core_ex_debug(&core, nullptr, nullptr, "test:6"));
    kiv_pool_t *unmanaged = nullptr;
    ASSERT_KIV_OK(kiv_pool_create_unmanaged_ex_debug(&unmanaged, nullptr, nullptr, "test:7"));
    EXPECT_EQ(kiv_pool_parent_get(unmanaged), nullptr);
    EXPECT_EQ(kiv_allocator_owner_get(kiv_pool_allocator_get(unmanaged)), unmanaged);
    kiv_pool_destroy_debug(unmanaged, "test:8");
    kiv_pool_destroy_debug(core, "test:9");
    kiv_pool_cleanup_for_exec();  // nothing to do without fork
}

TEST(PoolSystem, CountedInitialisation) {
    // The environment holds one initialisation already; many more nest
    // without wrapping (the count is wider than a byte).
    for (int i = 0; i < 300; ++i) {
        // 300 is more than a byte can count: such a counter would wrap to 44, and the terminate
        // calls below would shut the system down too early.
        ASSERT_KIV_OK(kiv_pool_initialize());
    }
    for (int i = 0; i < 300; ++i) {
        kiv_pool_terminate();
    }
    kiv_pool_t *p;
    ASSERT_KIV_OK(kiv_pool_create(&p, nullptr)) << "the global pool must still be alive";
    // A pool created with a null parent becomes a child of the global pool, which makes the global
    // pool reachable from here.
    kiv_pool_t *global = kiv_pool_parent_get(p);
    ASSERT_NE(global, nullptr);
    EXPECT_STREQ(global->tag, "kiv_global_pool");
    EXPECT_NE(kiv_allocator_mutex_get(kiv_pool_allocator_get(global)), nullptr);
    EXPECT_EQ(kiv_allocator_owner_get(kiv_pool_allocator_get(global)), global);
    kiv_pool_destroy(p);
}

// The threads create 16000 pools in all, each linked into the global pool's list of children and
// drawing nodes from its guarded allocator. The single pools are not shared, so allocating from
// them needs no further locking by the caller.
TEST(PoolSystem, ChildrenOfTheGlobalPoolFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes t while earlier threads
        // are already running.
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < kRounds; ++i) {
                kiv_pool_t *p;
                if (kiv_pool_create(&p, nullptr) != KIV_SUCCESS) {
                    ++failures;
                    // Nothing was created, so p must be neither used nor destroyed.
                    continue;
                }
                // The sizes cycle through 100, 9100 and 18100 bytes. The last two do not fit the
                // first node, so the threads also compete for further nodes.
                auto *block = static_cast<unsigned char *>(kiv_palloc(p, 100 + (i % 3) * 9000));
                if (block == nullptr) {
                    ++failures;
                } else {
                    block[0] = static_cast<unsigned char>(t);
                }
                kiv_pool_destroy(p);
            }
        });
    }
    for (auto &th : threads) {
        // Each thread must have ended before the counter is read and before the variables captured
        // by reference go out of scope.
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
