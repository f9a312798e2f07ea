// Skip lists with secondary indexes. Pure logic: nodes come from the list's
// pool, through a cache that keeps freed blocks for reuse, or from the C
// run-time heap.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <utility>

#include "internal/failure.h"
#include "internal/layout.h"
#include "kiv_skiplist.h"
#include "tables/arrays_internal.h"

namespace {

struct CacheEntry {
    kiv_int32_t size;
    kiv_array_header_t *slots;
};

struct CacheSlot {
    void *mem;
    char in_use;
};

// A slot array keeps, behind its public header, the head of a list of its
// free slots. Without it every allocation and every free would scan all
// slots, which makes filling or emptying a large list quadratic.
struct SlotArray {
    kiv_array_header_t header;
    kiv_int32_t free_head;  // slot index, or -1
};

// Each cached block is preceded by its slot index and, while it is free, the
// link to the next free slot. The header keeps the block 8-byte aligned.
struct BlockHeader {
    kiv_uint32_t slot;
    kiv_int32_t next_free;
};

KIV_LAYOUT32(sizeof(CacheEntry) == 8 && sizeof(CacheSlot) == 8);
KIV_LAYOUT32(sizeof(kiv_skiplistnode) == 32);
KIV_LAYOUT32(sizeof(kiv_skiplist) == 32);
static_assert(sizeof(BlockHeader) == 8);
static_assert(offsetof(kiv_skiplist, height) == 2 * sizeof(void *));
static_assert(offsetof(kiv_skiplist, pool) == offsetof(kiv_skiplist, node_cache) + sizeof(void *));
static_assert(offsetof(kiv_skiplistnode, owner) == 7 * sizeof(void *));

constexpr kiv_int32_t kNodeCacheSlots = 20;

// A tower grows while consecutive random bits are 1. rand() never sets bit
// 31 of a word, so no run of ones reaches the next word: a tower has at most
// 32 levels, and as it is at most one level taller than the list, so has the
// list.
constexpr kiv_int32_t kMaxLevel = 33;

// The random-bit source is shared by every list without a lock; relaxed
// atomics make the race harmless (two threads may read the same bit).
std::atomic<kiv_int32_t> rand_bit_pos{32};
std::atomic<kiv_uint32_t> rand_bits{0};

int get_b_rand() {
    kiv_int32_t pos = rand_bit_pos.load(std::memory_order_relaxed);
    kiv_uint32_t bits;
    if (pos > 31) {
        pos = 0;
        bits = static_cast<kiv_uint32_t>(rand());
        rand_bits.store(bits, std::memory_order_relaxed);
    } else {
        bits = rand_bits.load(std::memory_order_relaxed);
    }
    rand_bit_pos.store(pos + 1, std::memory_order_relaxed);
    return static_cast<int>((bits >> pos) & 1);
}

// ---------------------------------------------------------------------------
// The node cache

SlotArray *find_slots(const kiv_skiplist *sl, kiv_size_t size) {
    const kiv_array_header_t *entries = sl->node_cache;
    const auto *entry = reinterpret_cast<const CacheEntry *>(entries->elts);
    for (kiv_int32_t i = 0; i < entries->nelts; ++i) {
        if (static_cast<kiv_size_t>(entry[i].size) == size) {
            return reinterpret_cast<SlotArray *>(entry[i].slots);
        }
    }
    return nullptr;
}

CacheSlot *slot_at(SlotArray *slots, kiv_size_t i) {
    return reinterpret_cast<CacheSlot *>(slots->header.elts) + i;
}

BlockHeader *header_of(void *mem) {
    return static_cast<BlockHeader *>(mem) - 1;
}

void *cache_alloc(kiv_skiplist *sl, kiv_size_t size) {
    if (size > INT32_MAX - sizeof(BlockHeader)) {
        kiv::report_nomem(sl->pool);
        return nullptr;
    }
    SlotArray *slots = find_slots(sl, size);
    if (slots != nullptr && slots->free_head >= 0) {
        CacheSlot *slot = slot_at(slots, static_cast<kiv_size_t>(slots->free_head));
        slots->free_head = header_of(slot->mem)->next_free;
        slot->in_use = 1;
        memset(slot->mem, 0, size);
        return slot->mem;
    }
    auto *block = static_cast<BlockHeader *>(kiv_palloc(sl->pool, sizeof(BlockHeader) + size));
    if (block == nullptr) {
        return nullptr;
    }
    if (slots == nullptr) {
        slots = static_cast<SlotArray *>(kiv_palloc(sl->pool, sizeof(SlotArray)));
        if (slots == nullptr ||
            !kiv::make_array_core(&slots->header, sl->pool, kNodeCacheSlots, sizeof(CacheSlot), true)) {
            return nullptr;
        }
        slots->free_head = -1;
        auto *entry = static_cast<CacheEntry *>(kiv_array_push(sl->node_cache));
        if (entry == nullptr) {
            return nullptr;
        }
        entry->size = static_cast<kiv_int32_t>(size);
        entry->slots = &slots->header;
    }
    auto *slot = static_cast<CacheSlot *>(kiv_array_push(&slots->header));
    if (slot == nullptr) {
        return nullptr;
    }
    block->slot = static_cast<kiv_uint32_t>(slots->header.nelts - 1);
    block->next_free = -1;
    void *mem = block + 1;
    memset(mem, 0, size);
    slot->mem = mem;
    slot->in_use = 1;
    return mem;
}

void cache_release(SlotArray *slots, CacheSlot *slot, kiv_uint32_t index) {
    slot->in_use = 0;
    header_of(slot->mem)->next_free = slots->free_head;
    slots->free_head = static_cast<kiv_int32_t>(index);
}

// Gives back a block known to come from cache_alloc(sl, size).
void cache_free_block(kiv_skiplist *sl, void *mem, kiv_size_t size) {
    SlotArray *slots = find_slots(sl, size);
    if (slots == nullptr) {
        return;
    }
    const kiv_uint32_t index = header_of(mem)->slot;
    if (index >= static_cast<kiv_uint32_t>(slots->header.nelts)) {
        return;
    }
    CacheSlot *slot = slot_at(slots, index);
    if (slot->mem == mem && slot->in_use) {
        cache_release(slots, slot, index);
    }
}

// ---------------------------------------------------------------------------
// Nodes and records

kiv_skiplistnode *node_alloc(kiv_skiplist *sl) {
    if (sl->pool == nullptr) {
        return static_cast<kiv_skiplistnode *>(calloc(1, sizeof(kiv_skiplistnode)));
    }
    return static_cast<kiv_skiplistnode *>(cache_alloc(sl, sizeof(kiv_skiplistnode)));
}

void node_free(kiv_skiplist *sl, kiv_skiplistnode *node) {
    if (sl->pool == nullptr) {
        free(node);
    } else {
        cache_free_block(sl, node, sizeof(kiv_skiplistnode));
    }
}

kiv_skiplist *skiplisti_init(kiv_pool_t *pool) {
    kiv_skiplist *sl;
    if (pool != nullptr) {
        sl = static_cast<kiv_skiplist *>(kiv_pcalloc(pool, sizeof(kiv_skiplist)));
        if (sl == nullptr) {
            return nullptr;
        }
        sl->node_cache = kiv_array_make(pool, kNodeCacheSlots, sizeof(CacheEntry));
        if (sl->node_cache == nullptr) {
            return nullptr;
        }
    } else {
        sl = static_cast<kiv_skiplist *>(calloc(1, sizeof(kiv_skiplist)));
        if (sl == nullptr) {
            return nullptr;
        }
    }
    sl->pool = pool;
    return sl;
}

// Records of heap-based lists come from calloc; those of pool-based lists
// stay in the pool.
void release_record(kiv_skiplist *sl) {
    if (sl->pool == nullptr) {
        free(sl);
    }
}

// ---------------------------------------------------------------------------
// The list of indexes, ordered by the address of each index's compare

uintptr_t function_address(kiv_skiplist_compare f) {
    return reinterpret_cast<uintptr_t>(f);
}

int compare_addresses(uintptr_t a, uintptr_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

int indexing_comp(void *a, void *b) {
    return compare_addresses(function_address(static_cast<kiv_skiplist *>(a)->compare),
                             function_address(static_cast<kiv_skiplist *>(b)->compare));
}

int indexing_compk(void *key, void *b) {
    return compare_addresses(reinterpret_cast<uintptr_t>(key),
                             function_address(static_cast<kiv_skiplist *>(b)->compare));
}

void *function_key(kiv_skiplist_compare f) {
    return reinterpret_cast<void *>(function_address(f));
}

// A walk at m, about to compare with next, goes on to the right (to next's
// successor) or down (to the successor of m's lower node). Both are asked
// for, with their elements, while the comparator waits for next's element,
// so that the cache misses of a large list overlap instead of following one
// another. Neither is dereferenced beyond what the walk reads anyway.
inline void prefetch_next_steps(const kiv_skiplistnode *m, const kiv_skiplistnode *next,
                                const kiv_skiplistnode *known_after) {
    if (next != nullptr) {
        const kiv_skiplistnode *after = next->next;
        __builtin_prefetch(after);
        if (after != nullptr) {
            __builtin_prefetch(after->data);
        }
    }
    if (m->down != nullptr) {
        const kiv_skiplistnode *below = m->down->next;
        __builtin_prefetch(below);
        if (below != nullptr && below != known_after) {
            __builtin_prefetch(below->data);
        }
    }
}

// After a step down, the next node is often the lower node of the element
// that has just ordered after the key; the walks below then reuse that
// result instead of calling the comparator on the same element again.
kiv_skiplistnode *skiplisti_find_compare(kiv_skiplist *sl, void *data, kiv_skiplist_compare comp) {
    kiv_skiplistnode *m = sl->top;
    kiv_skiplistnode *known_after = nullptr;
    while (m != nullptr) {
        kiv_skiplistnode *next = m->next;
        prefetch_next_steps(m, next, known_after);
        const int c = (next == nullptr || next == known_after) ? -1 : comp(data, next->data);
        if (c == 0) {
            m = next;
            while (m->down != nullptr) {
                m = m->down;
            }
            return m;
        }
        if (c < 0) {
            known_after = next != nullptr ? next->down : nullptr;
            m = m->down;
        } else {
            m = next;
        }
    }
    return nullptr;
}

kiv_skiplist *find_index(kiv_skiplist *sl, kiv_skiplist_compare comp) {
    if (sl->index == nullptr) {
        return nullptr;
    }
    kiv_skiplistnode *m = skiplisti_find_compare(sl->index, function_key(comp), indexing_compk);
    return m != nullptr ? static_cast<kiv_skiplist *>(m->data) : nullptr;
}

// ---------------------------------------------------------------------------
// Removal

// Unlinks and frees the tower of m in sl, calling myfree on the element just
// before its bottom node goes, then drops the levels left empty.
void remove_tower(kiv_skiplist *sl, kiv_skiplistnode *m, kiv_skiplist_freefunc myfree) {
    while (m->up != nullptr) {
        m = m->up;
    }
    while (m != nullptr) {
        kiv_skiplistnode *down = m->down;
        m->prev->next = m->next;
        if (m->next != nullptr) {
            m->next->prev = m->prev;
        }
        if (down == nullptr && myfree != nullptr && m->data != nullptr) {
            myfree(m->data);
        }
        node_free(sl, m);
        m = down;
    }
    while (sl->top != nullptr && sl->top->next == nullptr) {
        kiv_skiplistnode *head = sl->top;
        sl->top = head->down;
        if (sl->top != nullptr) {
            sl->top->up = nullptr;
        } else {
            sl->bottom = nullptr;
        }
        node_free(sl, head);
        --sl->height;
    }
}

// Removes the element of the bottom node m from sl and from every list of
// its index chain after m.
int skiplisti_remove(kiv_skiplist *sl, kiv_skiplistnode *m, kiv_skiplist_freefunc myfree) {
    if (m == nullptr) {
        return 0;
    }
    for (kiv_skiplistnode *chained = m->next_index; chained != nullptr;) {
        kiv_skiplistnode *after = chained->next_index;
        remove_tower(chained->owner, chained, nullptr);
        chained = after;
    }
    remove_tower(sl, m, myfree);
    return sl->height;
}

// Frees every node of sl, head nodes included; the indexes are left alone.
void remove_all_nodes(kiv_skiplist *sl, kiv_skiplist_freefunc myfree) {
    kiv_skiplistnode *m = sl->bottom;
    while (m != nullptr) {
        kiv_skiplistnode *next = m->next;
        if (myfree != nullptr && m->data != nullptr) {
            myfree(m->data);
        }
        for (kiv_skiplistnode *u = m; u != nullptr;) {
            kiv_skiplistnode *up = u->up;
            node_free(sl, u);
            u = up;
        }
        m = next;
    }
    sl->top = nullptr;
    sl->bottom = nullptr;
    sl->height = 0;
}

void skiplisti_destroy(void *vsl) {
    auto *sl = static_cast<kiv_skiplist *>(vsl);
    kiv_skiplist_destroy(sl, nullptr);
    release_record(sl);
}

// Takes an index that could not be completed out of every chain and out of
// the list of indexes, and releases it.
void abandon_index(kiv_skiplist *sl, kiv_skiplist *ni, kiv_skiplistnode *entry) {
    for (kiv_skiplistnode *m = kiv_skiplist_getlist(sl); m != nullptr; m = m->next) {
        for (kiv_skiplistnode *c = m->next_index; c != nullptr; c = c->next_index) {
            if (c->owner == ni) {
                c->prev_index->next_index = c->next_index;
                if (c->next_index != nullptr) {
                    c->next_index->prev_index = c->prev_index;
                }
                break;
            }
        }
    }
    remove_all_nodes(ni, nullptr);
    skiplisti_remove(sl->index, entry, nullptr);
    release_record(ni);
}

// Gives every node of sl, head nodes included, sl as its owner.
void adopt_nodes(kiv_skiplist *sl) {
    for (kiv_skiplistnode *m = sl->bottom; m != nullptr; m = m->next) {
        for (kiv_skiplistnode *u = m; u != nullptr; u = u->up) {
            u->owner = sl;
        }
    }
}

bool is_empty(const kiv_skiplist *sl) {
    return sl->bottom == nullptr || sl->bottom->next == nullptr;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_skiplist_init(kiv_skiplist **s, kiv_pool_t *p) {
    *s = nullptr;
    kiv_skiplist *sl = skiplisti_init(p);
    if (sl == nullptr) {
        return KIV_ENOMEM;
    }
    sl->index = skiplisti_init(p);
    if (sl->index == nullptr) {
        release_record(sl);
        return KIV_ENOMEM;
    }
    kiv_skiplist_set_compare(sl->index, indexing_comp, indexing_compk);
    *s = sl;
    return KIV_SUCCESS;
}

KIV_DECLARE(void)
kiv_skiplist_set_compare(kiv_skiplist *sl, kiv_skiplist_compare comp, kiv_skiplist_compare compk) {
    if (sl->compare == nullptr && sl->compare_key == nullptr) {
        sl->compare = comp;
        sl->compare_key = compk;
    } else {
        kiv_skiplist_add_index(sl, comp, compk);
    }
}

KIV_DECLARE(void)
kiv_skiplist_add_index(kiv_skiplist *sl, kiv_skiplist_compare comp, kiv_skiplist_compare compk) {
    // An index of an index, or one without an ordering, could never be kept
    // in step with the main list.
    if (sl->index == nullptr || comp == nullptr || find_index(sl, comp) != nullptr) {
        return;
    }
    kiv_skiplist *ni = skiplisti_init(sl->pool);
    if (ni == nullptr) {
        return;
    }
    kiv_skiplist_set_compare(ni, comp, compk);
    kiv_skiplistnode *entry = kiv_skiplist_insert(sl->index, ni);
    if (entry == nullptr) {
        release_record(ni);
        return;
    }
    // Every element's chain runs through the indexes in the order of the
    // list of indexes, so the new index's node goes after the node of the
    // index before it: position p in the list is p steps along the chain.
    kiv_int32_t position = 0;
    for (kiv_skiplistnode *n = sl->index->bottom->next; n != entry; n = n->next) {
        ++position;
    }
    for (kiv_skiplistnode *m = kiv_skiplist_getlist(sl); m != nullptr; m = m->next) {
        kiv_skiplistnode *node = kiv_skiplist_insert(ni, m->data);
        if (node == nullptr) {
            abandon_index(sl, ni, entry);
            return;
        }
        kiv_skiplistnode *at = m;
        for (kiv_int32_t i = 0; i < position; ++i) {
            at = at->next_index;
        }
        node->prev_index = at;
        node->next_index = at->next_index;
        if (node->next_index != nullptr) {
            node->next_index->prev_index = node;
        }
        at->next_index = node;
    }
}

KIV_DECLARE(kiv_skiplistnode *)
kiv_skiplist_insert_compare(kiv_skiplist *sl, void *data, kiv_skiplist_compare comp) {
    if (comp == nullptr) {
        return nullptr;
    }
    // An empty list counts as one level high here, so that its first tower
    // may already have two levels.
    const kiv_int32_t height = sl->height;
    const kiv_int32_t limit = height > 0 ? height : 1;
    kiv_int32_t h = 1;
    while (h <= limit && get_b_rand()) {
        ++h;
    }
    if (h > kMaxLevel) {
        h = kMaxLevel;  // unreachable with rand(); see kMaxLevel
    }

    // The search for the place comes before any change, so that a duplicate
    // or a failed allocation leaves the list exactly as it was.
    kiv_skiplistnode *path[kMaxLevel];
    kiv_int32_t level = height;
    kiv_skiplistnode *known_after = nullptr;
    for (kiv_skiplistnode *m = sl->top; m != nullptr;) {
        kiv_skiplistnode *next = m->next;
        prefetch_next_steps(m, next, known_after);
        const int c = (next == nullptr || next == known_after) ? -1 : comp(data, next->data);
        if (c == 0) {
            return nullptr;
        }
        if (c < 0) {
            if (level <= h) {
                path[level - 1] = m;
            }
            known_after = next != nullptr ? next->down : nullptr;
            m = m->down;
            --level;
        } else {
            m = next;
        }
    }

    const kiv_int32_t new_levels = h > height ? h - height : 0;
    kiv_skiplistnode *fresh[2 * kMaxLevel];
    const kiv_int32_t count = h + new_levels;
    for (kiv_int32_t i = 0; i < count; ++i) {
        fresh[i] = node_alloc(sl);
        if (fresh[i] == nullptr) {
            while (i-- > 0) {
                node_free(sl, fresh[i]);
            }
            return nullptr;
        }
    }

    for (kiv_int32_t i = 0; i < new_levels; ++i) {
        kiv_skiplistnode *head = fresh[h + i];
        head->owner = sl;
        head->down = sl->top;
        if (sl->top != nullptr) {
            sl->top->up = head;
        } else {
            sl->bottom = head;
        }
        sl->top = head;
        path[sl->height++] = head;
    }

    kiv_skiplistnode *below = nullptr;
    for (kiv_int32_t i = 0; i < h; ++i) {
        kiv_skiplistnode *n = fresh[i];
        kiv_skiplistnode *p = path[i];
        n->data = data;
        n->owner = sl;
        n->prev = p;
        n->next = p->next;
        if (n->next != nullptr) {
            n->next->prev = n;
        }
        p->next = n;
        n->down = below;
        if (below != nullptr) {
            below->up = n;
        }
        below = n;
    }
    kiv_skiplistnode *bottom_node = fresh[0];

    if (sl->index != nullptr && sl->index->bottom != nullptr) {
        kiv_skiplistnode *tail = bottom_node;
        for (kiv_skiplistnode *li = sl->index->bottom->next; li != nullptr; li = li->next) {
            kiv_skiplistnode *ni = kiv_skiplist_insert(static_cast<kiv_skiplist *>(li->data), data);
            if (ni == nullptr) {
                // An index that refuses the element (it holds one equal to
                // it in its ordering) would leave the chain incomplete, and
                // removal through that index impossible: undo it all.
                skiplisti_remove(sl, bottom_node, nullptr);
                return nullptr;
            }
            tail->next_index = ni;
            ni->prev_index = tail;
            tail = ni;
        }
    }
    return bottom_node;
}

KIV_DECLARE(kiv_skiplistnode *) kiv_skiplist_insert(kiv_skiplist *sl, void *data) {
    if (sl->compare == nullptr) {
        return nullptr;
    }
    return kiv_skiplist_insert_compare(sl, data, sl->compare);
}

KIV_DECLARE(void *)
kiv_skiplist_find_compare(kiv_skiplist *sl, void *data, kiv_skiplistnode **iter, kiv_skiplist_compare comp) {
    kiv_skiplist *target = (comp == sl->compare || sl->index == nullptr) ? sl : find_index(sl, comp);
    kiv_skiplistnode *m = nullptr;
    if (target != nullptr && target->compare_key != nullptr) {
        m = skiplisti_find_compare(target, data, target->compare_key);
    }
    if (iter != nullptr) {
        *iter = m;
    }
    return m != nullptr ? m->data : nullptr;
}

KIV_DECLARE(void *) kiv_skiplist_find(kiv_skiplist *sl, void *data, kiv_skiplistnode **iter) {
    if (sl->compare == nullptr) {
        return nullptr;
    }
    return kiv_skiplist_find_compare(sl, data, iter, sl->compare);
}

KIV_DECLARE(kiv_skiplistnode *) kiv_skiplist_getlist(kiv_skiplist *sl) {
    return sl->bottom != nullptr ? sl->bottom->next : nullptr;
}

KIV_DECLARE(void *) kiv_skiplist_next(kiv_skiplist *sl, kiv_skiplistnode **iter) {
    (void)sl;
    if (*iter == nullptr) {
        return nullptr;
    }
    *iter = (*iter)->next;
    return *iter != nullptr ? (*iter)->data : nullptr;
}

KIV_DECLARE(void *) kiv_skiplist_previous(kiv_skiplist *sl, kiv_skiplistnode **iter) {
    (void)sl;
    if (*iter == nullptr) {
        return nullptr;
    }
    *iter = (*iter)->prev;
    return *iter != nullptr ? (*iter)->data : nullptr;
}

KIV_DECLARE(int)
kiv_skiplist_remove_compare(kiv_skiplist *sl, void *data, kiv_skiplist_freefunc myfree,
                            kiv_skiplist_compare comp) {
    if (comp == nullptr) {
        return 0;
    }
    kiv_skiplist *target = (comp == sl->compare_key || sl->index == nullptr) ? sl : find_index(sl, comp);
    if (target == nullptr) {
        return 0;
    }
    kiv_skiplistnode *m = skiplisti_find_compare(target, data, comp);
    if (m == nullptr) {
        return 0;
    }
    while (m->prev_index != nullptr) {
        m = m->prev_index;
    }
    return skiplisti_remove(m->owner, m, myfree);
}

KIV_DECLARE(int) kiv_skiplist_remove(kiv_skiplist *sl, void *data, kiv_skiplist_freefunc myfree) {
    if (sl->compare == nullptr) {
        return 0;
    }
    return kiv_skiplist_remove_compare(sl, data, myfree, sl->compare_key);
}

KIV_DECLARE(void) kiv_skiplist_remove_all(kiv_skiplist *sl, kiv_skiplist_freefunc myfree) {
    remove_all_nodes(sl, myfree);
    // The indexes hold the same elements; left alone they would keep nodes
    // pointing at data the caller has just released.
    if (sl->index != nullptr && sl->index->bottom != nullptr) {
        for (kiv_skiplistnode *li = sl->index->bottom->next; li != nullptr; li = li->next) {
            remove_all_nodes(static_cast<kiv_skiplist *>(li->data), nullptr);
        }
    }
}

KIV_DECLARE(void *) kiv_skiplist_pop(kiv_skiplist *sl, kiv_skiplist_freefunc myfree) {
    kiv_skiplistnode *first = kiv_skiplist_getlist(sl);
    if (first == nullptr) {
        return nullptr;
    }
    void *data = first->data;
    skiplisti_remove(sl, first, myfree);
    return data;
}

KIV_DECLARE(void *) kiv_skiplist_peek(kiv_skiplist *sl) {
    kiv_skiplistnode *first = kiv_skiplist_getlist(sl);
    return first != nullptr ? first->data : nullptr;
}

KIV_DECLARE(void) kiv_skiplist_destroy(kiv_skiplist *sl, kiv_skiplist_freefunc myfree) {
    if (sl->index != nullptr) {
        while (kiv_skiplist_pop(sl->index, skiplisti_destroy) != nullptr) {
        }
    }
    kiv_skiplist_remove_all(sl, myfree);
}

KIV_DECLARE(kiv_skiplist *) kiv_skiplist_merge(kiv_skiplist *sl1, kiv_skiplist *sl2) {
    // Inserting a list into itself would drop every element as a duplicate
    // and then empty the list.
    if (sl1 == sl2) {
        return sl1;
    }
    if (is_empty(sl1)) {
        kiv_skiplist_remove_all(sl1, nullptr);
        std::swap(*sl1, *sl2);
        // The nodes now belong to the first record; removal through an index
        // goes by a node's owner.
        adopt_nodes(sl1);
        return sl1;
    }
    if (!is_empty(sl2)) {
        for (kiv_skiplistnode *m = kiv_skiplist_getlist(sl2); m != nullptr; m = m->next) {
            kiv_skiplist_insert(sl1, m->data);
        }
    }
    kiv_skiplist_remove_all(sl2, nullptr);
    return sl1;
}

KIV_DECLARE(void *) kiv_skiplist_alloc(kiv_skiplist *sl, kiv_size_t size) {
    if (sl->pool == nullptr) {
        return calloc(1, size);
    }
    return cache_alloc(sl, size);
}

KIV_DECLARE(void) kiv_skiplist_free(kiv_skiplist *sl, void *mem) {
    if (sl->pool == nullptr) {
        free(mem);
        return;
    }
    // The caller's pointer may not come from this list: search the slots
    // rather than trust a block header in front of it.
    kiv_array_header_t *entries = sl->node_cache;
    auto *entry = reinterpret_cast<CacheEntry *>(entries->elts);
    for (kiv_int32_t e = 0; e < entries->nelts; ++e) {
        auto *slots = reinterpret_cast<SlotArray *>(entry[e].slots);
        for (kiv_int32_t i = 0; i < slots->header.nelts; ++i) {
            CacheSlot *slot = slot_at(slots, static_cast<kiv_size_t>(i));
            if (slot->mem == mem) {
                if (slot->in_use) {
                    cache_release(slots, slot, static_cast<kiv_uint32_t>(i));
                }
                return;
            }
        }
    }
}

}  // extern "C"
