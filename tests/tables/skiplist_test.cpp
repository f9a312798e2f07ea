// Skip lists: the structure after every kind of change, secondary indexes,
// the node cache, and a randomised comparison with std::multimap.
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "kiv_test.h"

namespace {

// The lists hold pointers to these records, and the comparators below subtract one field from
// another. That gives the right sign only while the difference fits an int, so the tests keep to
// small values.
struct Rec {
    int a;  // the main ordering
    int b;  // an index ordering in which equal values occur
    int c;  // an index ordering with unique values
};

// An element comparator: both arguments are records. Its negative, zero or positive result orders
// x against y. Tests also pass such a function's address to name the ordering they mean.
int cmp_a(void *x, void *y) {
    return static_cast<Rec *>(x)->a - static_cast<Rec *>(y)->a;
}
// A key comparator: the first argument points to a bare int and only the second to a record.
// Passing a record's other field or a record pointer of another ordering here would compare the
// wrong number.
int cmpk_a(void *k, void *y) {
    return *static_cast<int *>(k) - static_cast<Rec *>(y)->a;
}
int cmp_b(void *x, void *y) {
    return static_cast<Rec *>(x)->b - static_cast<Rec *>(y)->b;
}
int cmpk_b(void *k, void *y) {
    return *static_cast<int *>(k) - static_cast<Rec *>(y)->b;
}
int cmp_c(void *x, void *y) {
    return static_cast<Rec *>(x)->c - static_cast<Rec *>(y)->c;
}
int cmpk_c(void *k, void *y) {
    return *static_cast<int *>(k) - static_cast<Rec *>(y)->c;
}
// The operands are swapped so that larger values come first: for a = 1 against a = 2 the result is
// 2 - 1 = 1, which places 1 after 2.
int cmp_desc(void *x, void *y) {
    return static_cast<Rec *>(y)->a - static_cast<Rec *>(x)->a;
}
// Swapped in the same way as cmp_desc, since key and element comparator must agree on the
// direction. Key 5 against an element with a = 3 gives 3 - 5 = -2, so the key sorts before it.
int cmpk_desc(void *k, void *y) {
    return static_cast<Rec *>(y)->a - *static_cast<int *>(k);
}
// No list registers this function, so it stands for an ordering that a list does not know.
int cmp_unknown(void *, void *) {
    return 0;
}

// Counts the free-function calls per element.
std::map<const void *, int> *freed_log = nullptr;
// Only counts; it releases nothing, because the records belong to the fixture. A record can
// therefore be "freed", inserted again and counted a second time. It needs freed_log to be set,
// which SetUp does.
void count_free(void *data) {
    ++(*freed_log)[data];
}

// The list of indexes is itself a skip list whose elements are skip lists. Walking its bottom
// level from the node after the head yields them in the order that the index chains must follow.
std::vector<kiv_skiplist *> index_lists(const kiv_skiplist *sl) {
    std::vector<kiv_skiplist *> lists;
    // With no index registered the list of indexes has no head node, so bottom is null and the
    // result is empty.
    if (sl->index != nullptr && sl->index->bottom != nullptr) {
        for (kiv_skiplistnode *n = sl->index->bottom->next; n != nullptr; n = n->next) {
            lists.push_back(static_cast<kiv_skiplist *>(n->data));
        }
    }
    return lists;
}

std::vector<void *> elements(kiv_skiplist *sl) {
    std::vector<void *> out;
    kiv_skiplistnode *it = kiv_skiplist_getlist(sl);
    // The loop ends on the cursor and not on the data: kiv_skiplist_next moves the cursor and sets
    // it to null after the last element.
    for (void *d = it != nullptr ? it->data : nullptr; it != nullptr; d = kiv_skiplist_next(sl, &it)) {
        out.push_back(d);
    }
    return out;
}

// Checks every invariant of one list: each level a sorted doubly linked list
// from its head, towers linked up and down, the height, the owners.
void check_levels(const kiv_skiplist *sl, const std::vector<void *> &expected) {
    // An empty list has no head nodes at all, so a removal that leaves an empty level or a bare
    // head behind shows up here.
    if (expected.empty()) {
        EXPECT_EQ(sl->top, nullptr);
        EXPECT_EQ(sl->bottom, nullptr);
        EXPECT_EQ(sl->height, 0);
        return;
    }
    // A failing ASSERT returns from this helper only; the calling test goes on unless it checks
    // for fatal failures itself.
    ASSERT_NE(sl->bottom, nullptr);
    int levels = 0;
    const kiv_skiplistnode *head = sl->bottom;
    std::vector<void *> below;
    // Each level has a head node of its own without data, and the heads form a tower linked by up
    // and down. The climb starts at the bottom and must end exactly at top.
    for (; head != nullptr; head = head->up) {
        ++levels;
        ASSERT_EQ(head->data, nullptr);
        ASSERT_EQ(head->prev, nullptr);
        if (head->up == nullptr) {
            ASSERT_EQ(head, sl->top);
        } else {
            ASSERT_EQ(head->up->down, head);
        }
        std::vector<void *> level;
        // prev trails n by one node and starts at the head, so the back link of the first element
        // is checked against the head as well.
        for (const kiv_skiplistnode *n = head->next, *prev = head; n != nullptr; prev = n, n = n->next) {
            ASSERT_EQ(n->prev, prev);
            ASSERT_EQ(n->owner, sl);
            // The head carries null data, which the comparators would dereference, so comparing
            // starts with the second element. The result must be strictly negative: equal
            // neighbours count as an error.
            if (prev != head) {
                ASSERT_LT(sl->compare(prev->data, n->data), 0) << "level " << levels << " not sorted";
            }
            if (levels == 1) {
                ASSERT_EQ(n->down, nullptr);
            } else {
                ASSERT_NE(n->down, nullptr);
                ASSERT_EQ(n->down->up, n);
                // All the nodes of a tower refer to the same element, so a search can descend at
                // any level without changing the element it stands on.
                ASSERT_EQ(n->down->data, n->data);
            }
            if (n->up != nullptr) {
                ASSERT_EQ(n->up->down, n);
            }
            level.push_back(n->data);
        }
        if (levels == 1) {
            // The bottom level must hold exactly the expected elements in order; the levels above
            // may leave some out.
            ASSERT_EQ(level, expected);
        } else {
            // Each level must be a subset of the one beneath. std::includes needs both ranges
            // sorted by the same ordering, which the strict comparison above has established for
            // this level and, a round earlier, for the one below.
            ASSERT_TRUE(std::includes(below.begin(), below.end(), level.begin(), level.end(),
                                      [&](void *x, void *y) { return sl->compare(x, y) < 0; }));
        }
        ASSERT_FALSE(level.empty()) << "empty level " << levels;
        below = level;
    }
    // The height is the number of heads, so a list with one level has height 1.
    EXPECT_EQ(levels, sl->height);
}

// Checks a list with its indexes: every element's chain runs from its main
// node through one bottom node of each index, in the order of the list of
// indexes.
void check_list(kiv_skiplist *sl, std::vector<Rec *> expected) {
    // The vector is a copy, so callers may pass elements in order of insertion. Sorting by the
    // list's own comparator gives the order that its bottom level must show.
    std::sort(expected.begin(), expected.end(), [&](Rec *x, Rec *y) { return sl->compare(x, y) < 0; });
    check_levels(sl, std::vector<void *>(expected.begin(), expected.end()));
    const std::vector<kiv_skiplist *> lists = index_lists(sl);
    for (kiv_skiplist *li : lists) {
        EXPECT_EQ(li->index, nullptr);
        // Each index holds the same elements as the main list, sorted by its own comparator, so
        // the same expected set is sorted again for each.
        std::vector<Rec *> order = expected;
        std::sort(order.begin(), order.end(), [&](Rec *x, Rec *y) { return li->compare(x, y) < 0; });
        check_levels(li, std::vector<void *>(order.begin(), order.end()));
    }
    // Follows one chain per element. With two indexes it reads main node, node in the first index,
    // node in the second, null; prev_index leads back along the same way.
    for (kiv_skiplistnode *m = kiv_skiplist_getlist(sl); m != nullptr; m = m->next) {
        ASSERT_EQ(m->prev_index, nullptr);
        const kiv_skiplistnode *at = m;
        for (kiv_skiplist *li : lists) {
            const kiv_skiplistnode *next = at->next_index;
            ASSERT_NE(next, nullptr);
            ASSERT_EQ(next->prev_index, at);
            ASSERT_EQ(next->owner, li) << "chain out of the order of the indexes";
            ASSERT_EQ(next->data, m->data);
            // Chains join bottom nodes only; the upper nodes of a tower are reached through up.
            ASSERT_EQ(next->down, nullptr);
            at = next;
        }
        // The chain must end after the last index. A node left over from a removed or undone entry
        // would still hang here.
        ASSERT_EQ(at->next_index, nullptr);
    }
}

// Pool-based and heap-based lists behave alike.
class SkiplistTest : public kiv_test::PoolTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        // Restarts the rand() sequence for each test, so whatever draws from it does not depend on
        // the tests that ran before.
        srand(7);
        freed_log = &freed;
    }
    // The lists go first, while the pool they may live in still exists. Destroying a list leaves
    // its record and the record of its list of indexes in place: a pool reclaims these itself, but
    // for heap lists they are freed here, the index before the record that points to it.
    void TearDown() override {
        for (kiv_skiplist *sl : made) {
            // No free function is passed, since the elements are owned by recs and the counts no
            // longer matter.
            kiv_skiplist_destroy(sl, nullptr);
            if (!GetParam()) {
                free(sl->index);
                free(sl);
            }
        }
        freed_log = nullptr;
        PoolTest::TearDown();
    }
    kiv_pool_t *list_pool() { return GetParam() ? pool : nullptr; }
    // Returns a list ordered by a, optionally with an index on b. The fixture destroys it in
    // TearDown, so a test may leave it in any state but must not free the record.
    kiv_skiplist *make(bool with_b_index) {
        kiv_skiplist *sl = nullptr;
        EXPECT_KIV_OK(kiv_skiplist_init(&sl, list_pool()));
        kiv_skiplist_set_compare(sl, cmp_a, cmpk_a);
        if (with_b_index) {
            kiv_skiplist_set_compare(sl, cmp_b, cmpk_b);  // a second call adds an index
        }
        made.push_back(sl);
        return sl;
    }
    // The returned pointer stays valid for the whole test, however many records follow.
    Rec *rec(int a, int b, int c = 0) {
        recs.push_back({a, b, c});
        return &recs.back();
    }

    // A deque, because push_back leaves the addresses of existing elements unchanged. A vector
    // would move its records on growth and leave the lists with dangling pointers.
    std::deque<Rec> recs;
    std::vector<kiv_skiplist *> made;
    // Calls of count_free by record address. Reading with [] creates an entry of 0, so tests that
    // ask whether a record was freed at all use count or empty.
    std::map<const void *, int> freed;
};

// Runs each test twice, with false for heap lists and true for pool lists; the lambda turns the
// flag into the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(Memory, SkiplistTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? "Pool" : "Heap";
                         });

TEST_P(SkiplistTest, InitMakesAnEmptyListWithAnEmptyListOfIndexes) {
    kiv_skiplist *sl = nullptr;
    ASSERT_KIV_OK(kiv_skiplist_init(&sl, list_pool()));
    // Registered by hand because make would set comparators, and this test needs a list without
    // them.
    made.push_back(sl);
    EXPECT_EQ(sl->pool, list_pool());
    EXPECT_EQ(sl->compare, nullptr);
    EXPECT_EQ(sl->height, 0);
    ASSERT_NE(sl->index, nullptr);
    EXPECT_EQ(sl->index->index, nullptr);
    EXPECT_EQ(kiv_skiplist_getlist(sl->index), nullptr);
    // The cache of freed nodes exists only for pool lists; heap lists have none.
    EXPECT_EQ(sl->node_cache != nullptr, GetParam());
    // Without comparators nothing goes in and nothing is found.
    EXPECT_EQ(kiv_skiplist_insert(sl, rec(1, 1)), nullptr);
    EXPECT_EQ(kiv_skiplist_find(sl, &recs.back().a, nullptr), nullptr);
    EXPECT_EQ(kiv_skiplist_remove(sl, &recs.back().a, nullptr), 0);
    EXPECT_EQ(kiv_skiplist_peek(sl), nullptr);
}

TEST_P(SkiplistTest, InsertFindAndDuplicates) {
    kiv_skiplist *sl = make(false);
    // An arbitrary non-null value that is never dereferenced. Starting from null could not show
    // that the search wrote to the cursor.
    kiv_skiplistnode *iter = reinterpret_cast<kiv_skiplistnode *>(1);
    int key = 3;
    EXPECT_EQ(kiv_skiplist_find(sl, &key, &iter), nullptr);
    EXPECT_EQ(iter, nullptr) << "a failed search clears the cursor";

    std::vector<Rec *> in;
    // Inserted out of order, so in[0] is 5, in[1] is the smallest, 1, and in[3] is 3. The lookups
    // below rely on these positions.
    for (int a : {5, 1, 9, 3, 7}) {
        Rec *r = rec(a, a);
        kiv_skiplistnode *node = kiv_skiplist_insert(sl, r);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->data, r);
        // The node returned is the one on the bottom level, even if the element's tower is higher.
        EXPECT_EQ(node->down, nullptr);
        in.push_back(r);
    }
    // Only a decides here: the record differs from the present one in b but has the same a = 3.
    EXPECT_EQ(kiv_skiplist_insert(sl, rec(3, 100)), nullptr) << "an equal element is present";
    check_list(sl, in);

    EXPECT_EQ(kiv_skiplist_find(sl, &key, &iter), in[3]);
    EXPECT_EQ(iter->data, in[3]);
    EXPECT_EQ(kiv_skiplist_next(sl, &iter), in[0]);  // 5 follows 3
    key = 4;
    EXPECT_EQ(kiv_skiplist_find(sl, &key, &iter), nullptr);
    EXPECT_EQ(iter, nullptr);
    EXPECT_EQ(kiv_skiplist_peek(sl), in[1]);
    // The lookups and the peek must not have changed the list.
    check_list(sl, in);
}

// Inserting with a comparison of the caller's: the main list is ordered
// by it, a null one inserts nothing, and an element it finds equal is
// refused with the list unchanged.
TEST_P(SkiplistTest, InsertWithTheCallersComparison) {
    kiv_skiplist *sl = nullptr;
    ASSERT_KIV_OK(kiv_skiplist_init(&sl, list_pool()));
    made.push_back(sl);
    // The refused insertion must not leave a head node behind, which the next line would see.
    EXPECT_EQ(kiv_skiplist_insert_compare(sl, rec(1, 1), nullptr), nullptr);
    EXPECT_EQ(kiv_skiplist_getlist(sl), nullptr);
    std::vector<Rec *> in;
    // The records agree in a and b, so only the comparison passed in can tell them apart.
    for (int c : {30, 10, 20}) {
        Rec *r = rec(0, 0, c);
        ASSERT_NE(kiv_skiplist_insert_compare(sl, r, cmp_c), nullptr);
        in.push_back(r);
    }
    EXPECT_EQ(kiv_skiplist_insert_compare(sl, rec(9, 9, 20), cmp_c), nullptr)
        << "an equal element is present";
    std::vector<int> order;
    // The order is read from the links directly. check_list would call sl->compare, and no
    // comparator was registered on this list.
    for (kiv_skiplistnode *n = kiv_skiplist_getlist(sl); n != nullptr; n = n->next) {
        order.push_back(static_cast<Rec *>(n->data)->c);
    }
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST_P(SkiplistTest, CursorStepsOntoTheHeadAndBack) {
    kiv_skiplist *sl = make(false);
    Rec *one = rec(1, 0);
    Rec *two = rec(2, 0);
    // The larger element goes in first, so the order seen by the cursor comes from the comparator
    // and not from insertion.
    kiv_skiplist_insert(sl, two);
    kiv_skiplist_insert(sl, one);
    kiv_skiplistnode *iter = kiv_skiplist_getlist(sl);
    ASSERT_EQ(iter->data, one);
    // Null is returned both here and past the end, but the cursor differs: stepping back from the
    // first element leaves it on the head, from where next reaches the first element again.
    EXPECT_EQ(kiv_skiplist_previous(sl, &iter), nullptr);
    ASSERT_NE(iter, nullptr);
    EXPECT_EQ(iter, sl->bottom) << "the cursor rests on the head node";
    EXPECT_EQ(kiv_skiplist_next(sl, &iter), one);
    EXPECT_EQ(kiv_skiplist_next(sl, &iter), two);
    EXPECT_EQ(kiv_skiplist_next(sl, &iter), nullptr);
    EXPECT_EQ(iter, nullptr);
    // A null cursor stays usable: both directions return null for it.
    EXPECT_EQ(kiv_skiplist_next(sl, &iter), nullptr);
    EXPECT_EQ(kiv_skiplist_previous(sl, &iter), nullptr);
    // One step further back than the head there is nothing left, so the cursor becomes null.
    iter = sl->bottom;
    EXPECT_EQ(kiv_skiplist_previous(sl, &iter), nullptr);
    EXPECT_EQ(iter, nullptr);
}

TEST_P(SkiplistTest, RemovingTheLastElementRemovesEveryLevel) {
    kiv_skiplist *sl = make(false);
    Rec *r = rec(1, 0);
    ASSERT_NE(kiv_skiplist_insert(sl, r), nullptr);
    // Removal returns the height that remains, here 0 because the list is now empty. A key that is
    // not found also gives 0, so the count of freed elements is what proves the removal.
    EXPECT_EQ(kiv_skiplist_remove(sl, &r->a, count_free), 0);
    EXPECT_EQ(freed[r], 1);
    check_list(sl, {});
    int missing = 2;
    EXPECT_EQ(kiv_skiplist_remove(sl, &missing, count_free), 0);
    ASSERT_NE(kiv_skiplist_insert(sl, r), nullptr);
    check_list(sl, {r});
    EXPECT_EQ(kiv_skiplist_pop(sl, count_free), r);
    // The same record was inserted again after its first removal, so its count goes on from 1.
    EXPECT_EQ(freed[r], 2);
    EXPECT_EQ(kiv_skiplist_pop(sl, count_free), nullptr);
    check_list(sl, {});
}

TEST_P(SkiplistTest, RemovalThroughTheMainListLeavesTheIndex) {
    kiv_skiplist *sl = make(true);
    // b runs against a, so the index order is z, y, x. The element after y is x in the index but z
    // in the main list, which shows whose order a cursor follows.
    Rec *x = rec(1, 30);
    Rec *y = rec(2, 20);
    Rec *z = rec(3, 10);
    for (Rec *r : {x, y, z}) {
        ASSERT_NE(kiv_skiplist_insert(sl, r), nullptr);
    }
    check_list(sl, {x, y, z});
    int key = 20;
    kiv_skiplistnode *iter = nullptr;
    // The index is named by cmp_b while the key is a plain int: a search compares it with the key
    // comparator registered alongside, unlike the removal further down.
    EXPECT_EQ(kiv_skiplist_find_compare(sl, &key, &iter, cmp_b), y);
    EXPECT_EQ(iter->owner, index_lists(sl)[0]);
    EXPECT_EQ(kiv_skiplist_next(sl, &iter), x) << "the cursor follows the index's ordering";

    // Two elements remain, so the returned height is not 0.
    EXPECT_NE(kiv_skiplist_remove(sl, &y->a, nullptr), 0);
    EXPECT_EQ(kiv_skiplist_find_compare(sl, &key, &iter, cmp_b), nullptr);
    check_list(sl, {x, z});
    // Removal through the index takes the element out of the main list. The
    // index is named by its element comparator, which then also compares the
    // key: the key is an element-shaped probe.
    Rec probe{0, 10, 0};
    EXPECT_NE(kiv_skiplist_remove_compare(sl, &probe, count_free, cmp_b), 0);
    EXPECT_EQ(freed[z], 1);
    EXPECT_EQ(kiv_skiplist_find(sl, &z->a, nullptr), nullptr);
    check_list(sl, {x});
}

TEST_P(SkiplistTest, UnknownComparatorFindsAndRemovesNothing) {
    kiv_skiplist *sl = make(true);
    Rec *r = rec(1, 2);
    kiv_skiplist_insert(sl, r);
    // Starts on a real node, so that the clearing of the cursor can be seen.
    kiv_skiplistnode *iter = sl->bottom;
    EXPECT_EQ(kiv_skiplist_find_compare(sl, &r->a, &iter, cmp_unknown), nullptr);
    EXPECT_EQ(iter, nullptr);
    EXPECT_EQ(kiv_skiplist_remove_compare(sl, &r->a, count_free, cmp_unknown), 0);
    EXPECT_EQ(kiv_skiplist_remove_compare(sl, &r->a, count_free, nullptr), 0);
    EXPECT_TRUE(freed.empty());
    check_list(sl, {r});
}

// The main list accepts an element that an index finds equal to one it
// holds: the insertion is undone everywhere.
TEST_P(SkiplistTest, ElementRefusedByAnIndexIsNotInserted) {
    kiv_skiplist *sl = make(true);
    std::vector<Rec *> in;
    // Forty elements with b from 1000 to 1039, enough to give the list several levels in practice.
    for (int a = 0; a < 40; ++a) {
        in.push_back(rec(a, 1000 + a));
        ASSERT_NE(kiv_skiplist_insert(sl, in.back()), nullptr);
    }
    for (int a = 100; a < 140; ++a) {
        // Taken before each attempt: a tower built for the refused element may have raised the
        // list, and undoing the insertion has to remove those levels again.
        const int height = sl->height;
        // a is new to the main list, but b is taken: a = 100 gives 1000 + 100 % 40 = 1020, held by
        // record 20. The forty rounds clash with each of the forty elements once.
        Rec *clash = rec(a, 1000 + a % 40);
        EXPECT_EQ(kiv_skiplist_insert(sl, clash), nullptr);
        EXPECT_EQ(sl->height, height);
        EXPECT_EQ(kiv_skiplist_find(sl, &clash->a, nullptr), nullptr);
    }
    check_list(sl, in);
}

TEST_P(SkiplistTest, IndexOverElementsItCannotOrderIsNotAdded) {
    kiv_skiplist *sl = make(false);
    // x and y share b = 5, so an index on b could hold only one of them. It must be left out as a
    // whole and not registered half filled.
    Rec *x = rec(1, 5);
    Rec *y = rec(2, 5);
    Rec *z = rec(3, 6);
    for (Rec *r : {x, y, z}) {
        kiv_skiplist_insert(sl, r);
    }
    kiv_skiplist_add_index(sl, cmp_b, cmpk_b);
    EXPECT_TRUE(index_lists(sl).empty());
    check_list(sl, {x, y, z});
    kiv_skiplist_add_index(sl, nullptr, nullptr);
    EXPECT_TRUE(index_lists(sl).empty());
    // An ordering that can hold them all is added and filled.
    z->c = 1;
    y->c = 2;
    x->c = 3;
    kiv_skiplist_add_index(sl, cmp_c, cmpk_c);
    kiv_skiplist_add_index(sl, cmp_c, cmpk_c);  // already there
    ASSERT_EQ(index_lists(sl).size(), 1u);
    check_list(sl, {x, y, z});
    EXPECT_EQ(kiv_skiplist_peek(index_lists(sl)[0]), z);
    // An index takes no indexes of its own.
    kiv_skiplist_add_index(index_lists(sl)[0], cmp_b, cmpk_b);
    EXPECT_EQ(index_lists(sl)[0]->index, nullptr);
}

TEST_P(SkiplistTest, IndexChainsFollowTheOrderOfTheIndexes) {
    kiv_skiplist *sl = make(false);
    std::vector<Rec *> in;
    for (int a = 0; a < 30; ++a) {
        // 7 and 11 share no factor with 30, so both products modulo 30 run through 0 to 29 without
        // repeats. The values are unique, as an index requires, yet in an order unlike that of a.
        in.push_back(rec(a, (a * 7) % 30, (a * 11) % 30));
        kiv_skiplist_insert(sl, in.back());
    }
    // Added one after another over existing elements; whatever the
    // functions' addresses, each new index lands at its place in every chain.
    kiv_skiplist_add_index(sl, cmp_c, cmpk_c);
    check_list(sl, in);
    kiv_skiplist_add_index(sl, cmp_desc, cmpk_desc);
    check_list(sl, in);
    kiv_skiplist_add_index(sl, cmp_b, cmpk_b);
    check_list(sl, in);
    ASSERT_EQ(index_lists(sl).size(), 3u);
    // The values 30 to 59 are new in every ordering, so no index refuses them. These insertions
    // build whole chains at once, whereas the calls above extended existing ones.
    for (int a = 30; a < 60; ++a) {
        in.push_back(rec(a, a, a));
        ASSERT_NE(kiv_skiplist_insert(sl, in.back()), nullptr);
    }
    check_list(sl, in);
    for (int k = 0; k < 60; k += 3) {
        // cmp_desc reads only a, so the other fields of the probe do not matter. Twenty of the
        // sixty elements go, and the remaining height is never 0.
        Rec probe{k, 0, 0};
        EXPECT_NE(kiv_skiplist_remove_compare(sl, &probe, nullptr, cmp_desc), 0);
        in.erase(std::find_if(in.begin(), in.end(), [&](Rec *r) { return r->a == k; }));
    }
    check_list(sl, in);
}

TEST_P(SkiplistTest, RemoveAllEmptiesTheIndexesToo) {
    kiv_skiplist *sl = make(true);
    std::vector<Rec *> in;
    for (int a = 0; a < 20; ++a) {
        in.push_back(rec(a, 100 - a));
        kiv_skiplist_insert(sl, in.back());
    }
    kiv_skiplist_remove_all(sl, count_free);
    EXPECT_EQ(freed.size(), 20u);
    for (Rec *r : in) {
        EXPECT_EQ(freed[r], 1);
    }
    check_list(sl, {});
    ASSERT_EQ(index_lists(sl).size(), 1u) << "the index stays registered";
    // 90 was the b of the element with a = 10, so finding it would mean that the index kept a
    // node.
    int key = 90;
    EXPECT_EQ(kiv_skiplist_find_compare(sl, &key, nullptr, cmp_b), nullptr);
    // The same elements go in again: no stale index node refuses them.
    for (Rec *r : in) {
        ASSERT_NE(kiv_skiplist_insert(sl, r), nullptr);
    }
    check_list(sl, in);
}

TEST_P(SkiplistTest, DestroyReleasesTheIndexesAndEmptiesTheList) {
    kiv_skiplist *sl = make(true);
    kiv_skiplist_add_index(sl, cmp_c, cmpk_c);
    std::vector<Rec *> in;
    for (int a = 0; a < 10; ++a) {
        in.push_back(rec(a, a, a));
        kiv_skiplist_insert(sl, in.back());
    }
    // Unlike remove_all, this also drops the registered indexes. The main record and the empty
    // list of indexes remain, and TearDown destroys the same record once more.
    kiv_skiplist_destroy(sl, count_free);
    EXPECT_EQ(freed.size(), 10u);
    check_list(sl, {});
    EXPECT_EQ(kiv_skiplist_getlist(sl->index), nullptr);
    EXPECT_EQ(sl->index->height, 0);
    // The record stays usable, now without indexes.
    ASSERT_NE(kiv_skiplist_insert(sl, in[0]), nullptr);
    check_list(sl, {in[0]});
}

TEST_P(SkiplistTest, MergeIntoAnEmptyListTakesTheOtherOver) {
    kiv_skiplist *first = make(false);
    // Only the second list has an index, so finding one in the first afterwards shows that the
    // indexes moved along with the elements.
    kiv_skiplist *second = make(true);
    std::vector<Rec *> in;
    for (int a = 0; a < 25; ++a) {
        in.push_back(rec(a, 50 - a));
        kiv_skiplist_insert(second, in.back());
    }
    EXPECT_EQ(kiv_skiplist_merge(first, second), first);
    EXPECT_EQ(first->compare, cmp_a);
    EXPECT_EQ(index_lists(first).size(), 1u);
    check_list(first, in);  // every node's owner is the first record
    check_list(second, {});
    EXPECT_TRUE(index_lists(second).empty()) << "the second record holds the emptied first list";

    // Removal through the index goes by the nodes' owner.
    while (!in.empty()) {
        // The element itself serves as the probe, since cmp_b expects a record. A node whose owner
        // still named the second record would shrink the wrong list, so the returned height is
        // compared with that of the first; it reaches 0 with the last element.
        const int height = kiv_skiplist_remove_compare(first, in.back(), nullptr, cmp_b);
        EXPECT_EQ(height, first->height);
        in.pop_back();
        check_list(first, in);
    }
    check_list(second, {});
}

TEST_P(SkiplistTest, MergeOfTwoNonEmptyListsDropsDuplicates) {
    kiv_skiplist *first = make(true);
    kiv_skiplist *second = make(true);
    std::vector<Rec *> expected;
    // The first list holds 0, 2, ..., 18 and the second 0, 3, ..., 27. They share 0, 6, 12 and 18,
    // where the first list's records stay. The other six, 24 among them because it lies beyond 18,
    // are added, making 16.
    for (int a = 0; a < 20; a += 2) {
        expected.push_back(rec(a, a));
        kiv_skiplist_insert(first, expected.back());
    }
    for (int a = 0; a < 30; a += 3) {
        Rec *r = rec(a, a);
        kiv_skiplist_insert(second, r);
        if (a % 2 != 0 || a >= 20) {  // not in the first list
            expected.push_back(r);
        }
    }
    EXPECT_EQ(kiv_skiplist_merge(first, second), first);
    check_list(first, expected);
    check_list(second, {});
    int key = 3;
    EXPECT_EQ(kiv_skiplist_find_compare(second, &key, nullptr, cmp_b), nullptr)
        << "the second list's index is emptied with it";
    // Merging a list with itself must neither empty it nor drop its elements as duplicates.
    EXPECT_EQ(kiv_skiplist_merge(first, first), first);
    check_list(first, expected);
}

TEST_P(SkiplistTest, NodeMemoryIsZeroedAndReused) {
    kiv_skiplist *sl = make(false);
    auto *a = static_cast<unsigned char *>(kiv_skiplist_alloc(sl, 24));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(a[i], 0);
    }
    // Dirties the block before it is freed, so the zeros found in the next one show that a reused
    // block is cleared again.
    memset(a, 0xAB, 24);
    kiv_skiplist_free(sl, a);
    auto *b = static_cast<unsigned char *>(kiv_skiplist_alloc(sl, 24));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 24; ++i) {
        ASSERT_EQ(b[i], 0);
    }
    kiv_skiplist_free(sl, b);
    // The rest applies to pool lists only. Freeing a heap block twice, or freeing a local
    // variable, would be undefined behaviour.
    if (!GetParam()) {
        return;
    }
    EXPECT_EQ(b, a) << "a pool-based list reuses the freed block";
    // A second free of the same block and a block the list never handed out
    // are ignored.
    kiv_skiplist_free(sl, b);
    int local = 0;
    kiv_skiplist_free(sl, &local);
    // Had the repeated free entered the block twice, these two allocations would both receive it.
    void *c = kiv_skiplist_alloc(sl, 24);
    void *d = kiv_skiplist_alloc(sl, 24);
    EXPECT_NE(c, d);
    kiv_skiplist_free(sl, c);
    kiv_skiplist_free(sl, d);
}

// What only pool-based lists do: keep freed nodes for reuse, and refuse
// sizes no pool can provide through the pool's abort function.
class PoolSkiplistTest : public SkiplistTest {};

INSTANTIATE_TEST_SUITE_P(Memory, PoolSkiplistTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool> &) { return "Pool"; });

TEST_P(PoolSkiplistTest, ReusesRemovedNodes) {
    kiv_skiplist *sl = make(false);
    // Collects the nodes of every level, heads included, since those are allocated and reused as
    // well.
    auto nodes = [&] {
        std::set<kiv_skiplistnode *> all;
        for (kiv_skiplistnode *head = sl->bottom; head != nullptr; head = head->up) {
            for (kiv_skiplistnode *n = head; n != nullptr; n = n->next) {
                all.insert(n);
            }
        }
        return all;
    };
    std::vector<Rec *> in;
    for (int a = 0; a < 500; ++a) {
        in.push_back(rec(a, 0));
        kiv_skiplist_insert(sl, in.back());
    }
    const std::set<kiv_skiplistnode *> first = nodes();
    for (Rec *r : in) {
        kiv_skiplist_remove(sl, &r->a, nullptr);
    }
    for (Rec *r : in) {
        kiv_skiplist_insert(sl, r);
    }
    const std::set<kiv_skiplistnode *> second = nodes();
    size_t fresh = 0;
    for (kiv_skiplistnode *n : second) {
        fresh += first.count(n) == 0;
    }
    // Tower heights differ between the rounds, so the second may need more nodes than the first.
    // Only that surplus may be new: with 1000 nodes before and 1010 after at most 10, with 990
    // after none.
    EXPECT_LE(fresh, second.size() > first.size() ? second.size() - first.size() : 0);
    check_list(sl, in);
}

int abort_calls = 0;
// Returns instead of ending the process, so that the allocation can go on to report failure with
// null.
int note_abort(int) {
    ++abort_calls;
    return 0;
}

TEST_P(PoolSkiplistTest, ImpossibleAllocationIsRefused) {
    // A pool of its own, so that the counting abort function is not set on the fixture's pool. The
    // list is not added to made: it vanishes with this pool, and TearDown would otherwise touch
    // released memory.
    kiv_pool_t *sub = nullptr;
    ASSERT_KIV_OK(kiv_pool_create_ex(&sub, pool, note_abort, nullptr));
    kiv_skiplist *sl = nullptr;
    ASSERT_KIV_OK(kiv_skiplist_init(&sl, sub));
    abort_calls = 0;
    // For an unsigned size these are the largest value and the one eight below it. Rounded up to a
    // multiple of 8, the first wraps to 0 while the second stays huge, so the two reach different
    // limits.
    EXPECT_EQ(kiv_skiplist_alloc(sl, static_cast<kiv_size_t>(-1)), nullptr);
    EXPECT_EQ(kiv_skiplist_alloc(sl, static_cast<kiv_size_t>(-9)), nullptr);
    EXPECT_EQ(abort_calls, 2);
    kiv_pool_destroy(sub);
}

// A random mix of every operation, compared with std::multimap models of
// the main ordering and of the index orderings. Keys come from a small range
// so that duplicates are frequent.
TEST_P(SkiplistTest, AgreesWithStdMultimapUnderRandomOperations) {
    // A fixed seed makes a failure repeatable; SCOPED_TRACE then names the step at which it
    // happened.
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    kiv_skiplist *sl = make(true);
    kiv_skiplist_add_index(sl, cmp_c, cmpk_c);
    // by_a is the reference for content and main order, by_b for lookups by the index. Both hold
    // the same records, and every branch has to update them together.
    std::multimap<int, Rec *> by_a, by_b;
    // Never reused, so the index on c refuses nothing and accepts can leave it out.
    int next_c = 0;

    auto model = [&] {
        std::vector<Rec *> v;
        for (auto &e : by_a) {
            v.push_back(e.second);
        }
        return v;
    };
    // r must still be in by_a, since erasing the end iterator is undefined. In by_b the record is
    // matched by address, so an entry with an equal key would not be erased in its place.
    auto forget = [&](Rec *r) {
        by_a.erase(by_a.find(r->a));
        for (auto it = by_b.find(r->b); it != by_b.end(); ++it) {
            if (it->second == r) {
                by_b.erase(it);
                break;
            }
        }
    };
    auto accepts = [&](const Rec *r) { return by_a.count(r->a) == 0 && by_b.count(r->b) == 0; };

    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(step);
        // Out of 100 draws, about 40 insert, 20 search, 25 remove by key, 5 pop, 1 empties the
        // list, 2 merge and 7 compare the whole order in both directions.
        const int op = pick(100);
        if (op < 40) {
            Rec *r = rec(pick(400), pick(600), next_c++);
            // Decided before the insertion, from the models alone, so the list's answer is checked
            // against an independent one.
            const bool ok = accepts(r);
            kiv_skiplistnode *node = kiv_skiplist_insert(sl, r);
            ASSERT_EQ(node != nullptr, ok);
            if (ok) {
                ASSERT_EQ(node->data, r);
                by_a.emplace(r->a, r);
                by_b.emplace(r->b, r);
            }
        } else if (op < 52) {
            int key = pick(400);
            kiv_skiplistnode *iter = nullptr;
            auto it = by_a.find(key);
            void *found = kiv_skiplist_find(sl, &key, &iter);
            ASSERT_EQ(found, it == by_a.end() ? nullptr : it->second);
            ASSERT_EQ(iter == nullptr ? nullptr : iter->data, found);
            if (iter != nullptr) {
                auto after = std::next(it);
                ASSERT_EQ(kiv_skiplist_next(sl, &iter), after == by_a.end() ? nullptr : after->second);
            }
        } else if (op < 60) {
            int key = pick(600);
            auto it = by_b.find(key);
            ASSERT_EQ(kiv_skiplist_find_compare(sl, &key, nullptr, cmp_b),
                      it == by_b.end() ? nullptr : it->second);
        } else if (op < 75) {
            int key = pick(400);
            auto it = by_a.find(key);
            // The record has to be noted before the removal, as the call returns only a height.
            Rec *victim = it == by_a.end() ? nullptr : it->second;
            const int height = kiv_skiplist_remove(sl, &key, count_free);
            if (victim != nullptr) {
                // Exactly 1, because each record is created for a single insertion and never goes
                // in again.
                ASSERT_EQ(freed[victim], 1);
                forget(victim);
                // The height must be 0 exactly when the list has become empty.
                ASSERT_EQ(height == 0, by_a.empty());
            } else {
                ASSERT_EQ(height, 0);
            }
        } else if (op < 85) {
            int key = pick(600);
            auto it = by_b.find(key);
            Rec *victim = it == by_b.end() ? nullptr : it->second;
            Rec probe{0, key, 0};
            const int height = kiv_skiplist_remove_compare(sl, &probe, count_free, cmp_b);
            if (victim != nullptr) {
                ASSERT_EQ(freed[victim], 1);
                forget(victim);
                ASSERT_EQ(height == 0, by_a.empty());
            } else {
                ASSERT_EQ(height, 0);
            }
        } else if (op < 90) {
            Rec *first = by_a.empty() ? nullptr : by_a.begin()->second;
            ASSERT_EQ(kiv_skiplist_peek(sl), first);
            ASSERT_EQ(kiv_skiplist_pop(sl, count_free), first);
            if (first != nullptr) {
                ASSERT_EQ(freed[first], 1);
                forget(first);
            }
        } else if (op < 91) {
            // The elements are copied first, because afterwards the list can no longer tell which
            // ones should have been freed.
            const std::vector<Rec *> all = model();
            kiv_skiplist_remove_all(sl, count_free);
            for (Rec *r : all) {
                ASSERT_EQ(freed[r], 1);
            }
            by_a.clear();
            by_b.clear();
        } else if (op < 93) {
            // Merge a second list with the same orderings; its elements that
            // clash in any ordering are dropped.
            kiv_skiplist *other = make(true);
            kiv_skiplist_add_index(other, cmp_c, cmpk_c);
            std::multimap<int, Rec *> other_a, other_b;
            for (int i = pick(30); i > 0; --i) {
                Rec *r = rec(pick(400), pick(600), next_c++);
                // Refused records stay out of the model, so the elements of the second list never
                // clash with one another, only with those of the main list.
                if (kiv_skiplist_insert(other, r) != nullptr) {
                    other_a.emplace(r->a, r);
                }
            }
            const bool was_empty = by_a.empty();
            for (auto &e : other_a) {
                // accepts looks at the growing models. As the second list has no clashes within
                // itself, the order in which its elements are considered does not change the
                // result.
                if (was_empty || accepts(e.second)) {
                    by_a.emplace(e.first, e.second);
                    by_b.emplace(e.second->b, e.second);
                }
            }
            ASSERT_EQ(kiv_skiplist_merge(sl, other), sl);
            check_list(other, {});
        } else {
            const std::vector<Rec *> m = model();
            ASSERT_EQ(elements(sl), std::vector<void *>(m.begin(), m.end()));
            // Walking back from the last element gives the reverse order.
            std::vector<void *> back;
            kiv_skiplistnode *it = kiv_skiplist_getlist(sl);
            while (it != nullptr && it->next != nullptr) {
                it = it->next;
            }
            // Stepping back from the first element returns null, which ends the loop with the
            // cursor on the head.
            for (void *d = it != nullptr ? it->data : nullptr; d != nullptr;
                 d = kiv_skiplist_previous(sl, &it)) {
                back.push_back(d);
            }
            ASSERT_EQ(back, std::vector<void *>(m.rbegin(), m.rend()));
        }
        // No element still in the list may have been freed. count is used because [] would create
        // an entry and make this very check fail in the next step.
        for (auto &e : by_a) {
            ASSERT_EQ(freed.count(e.second), 0u);
        }
        if (step % 200 == 0) {
            // The full check visits every node of every level and index, so it runs only on each
            // 200th step, 30 times in all. The wrapper stops the test at the first broken state,
            // which a failed ASSERT in the helper alone would not do.
            ASSERT_NO_FATAL_FAILURE(check_list(sl, model()));
        }
    }
    check_list(sl, model());
}

}  // namespace
