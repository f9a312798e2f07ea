// Records of the allocator and the pools. Their layout is fixed: tests and
// debugging tools read them, and later parts of the library extend the pool
// record's user-data and subprocess lists.
#pragma once

#include "internal/layout.h"
#include "kiv_allocator.h"
#include "kiv_pools.h"

typedef struct kiv_hash_t kiv_hash_t;
typedef struct kiv_process_chain_t kiv_process_chain_t;

namespace kiv {

inline constexpr kiv_size_t kBoundaryIndex = 12;
inline constexpr kiv_size_t kBoundarySize = 1u << kBoundaryIndex;  // 4096
inline constexpr kiv_size_t kMinAlloc = 2 * kBoundarySize;         // 8192
inline constexpr kiv_uint32_t kMaxIndex = 20;                      // free-list slots
inline constexpr kiv_size_t kMemnodeSize = KIV_MEMNODE_T_SIZE;

inline constexpr kiv_size_t align8(kiv_size_t n) noexcept {
    return (n + 7) & ~kiv_size_t{7};
}

}  // namespace kiv

struct kiv_allocator_t {
    kiv_uint32_t max_index;           // highest non-empty slot of 1..19, or 0
    kiv_uint32_t max_free_index;      // limit on kept memory, in pages; 0 = no limit
    kiv_uint32_t current_free_index;  // pages that may still be kept
    kiv_thread_mutex_t *mutex;
    kiv_pool_t *owner;
    // Slot i (1..19) holds nodes of exactly i + 1 pages; slot 0 holds every
    // node of 21 pages or more.
    kiv_memnode_t *free[kiv::kMaxIndex];
};

typedef struct kiv_cleanup_t kiv_cleanup_t;
struct kiv_cleanup_t {
    kiv_cleanup_t *next;
    const void *data;
    kiv_status_t (*plain_cleanup_fn)(void *data);
    kiv_status_t (*child_cleanup_fn)(void *data);
};

struct kiv_pool_t {
    kiv_pool_t *parent;
    kiv_pool_t *child;    // youngest surviving child
    kiv_pool_t *sibling;  // next older child of the same parent
    kiv_pool_t **ref;     // the link that points at this pool
    kiv_cleanup_t *cleanups;
    kiv_cleanup_t *free_cleanups;
    kiv_allocator_t *allocator;
    kiv_process_chain_t *subprocesses;
    kiv_abortfunc_t abort_fn;
    kiv_hash_t *user_data;
    const char *tag;
    kiv_memnode_t *active;   // allocations come from here
    kiv_memnode_t *self;     // the node holding this record
    char *self_first_avail;  // where allocation restarts after a clear
    kiv_cleanup_t *pre_cleanups;
};

// What the 32-bit build promises callers and tests.
KIV_LAYOUT32(sizeof(kiv_memnode_t) == 24 && kiv::kMemnodeSize == 24);
KIV_LAYOUT32(sizeof(kiv_allocator_t) == 20 + 4 * kiv::kMaxIndex);
KIV_LAYOUT32(sizeof(kiv_cleanup_t) == 16);
KIV_LAYOUT32(sizeof(kiv_pool_t) == 60);
KIV_LAYOUT32(offsetof(kiv_memnode_t, endp) == 20);
KIV_LAYOUT32(offsetof(kiv_pool_t, pre_cleanups) == 56);

namespace kiv {

// The allocator's steps, for callers that already hold its mutex (pools
// fold the tree update and the node exchange into one hold of the lock).
// Computes the node size and class for a request; false when it overflows.
bool allocator_size(kiv_size_t in_size, kiv_size_t *size, kiv_uint32_t *index) noexcept;
// A free node of class index or larger, or null; the lock must be held.
kiv_memnode_t *allocator_take_locked(kiv_allocator_t *a, kiv_uint32_t index) noexcept;
// A node from the C run-time; never call it with the lock held.
kiv_memnode_t *allocator_fresh(kiv_size_t size, kiv_uint32_t index) noexcept;
// Files a chain on the free lists; returns the nodes over the limit, to be
// handed to allocator_release once the lock is dropped.
kiv_memnode_t *allocator_give_locked(kiv_allocator_t *a, kiv_memnode_t *chain) noexcept;
void allocator_release(kiv_memnode_t *list) noexcept;

inline constexpr kiv_size_t kPoolRecordSize = align8(sizeof(kiv_pool_t));
// The first node is exactly kMinAlloc bytes long.
inline constexpr kiv_size_t kFirstNodeRequest = kMinAlloc - kMemnodeSize;
inline constexpr kiv_uint32_t kFirstNodeIndex = kMinAlloc / kBoundarySize - 1;
}  // namespace kiv

namespace kiv {

// Ring operations on a pool's nodes: next points to the following node, ref
// to the next field of the preceding one.
inline void list_insert(kiv_memnode_t *node, kiv_memnode_t *point) noexcept {
    node->ref = point->ref;
    *node->ref = node;
    node->next = point;
    point->ref = &node->next;
}

inline void list_remove(kiv_memnode_t *node) noexcept {
    *node->ref = node->next;
    node->next->ref = node->ref;
}

inline kiv_size_t node_free_space(const kiv_memnode_t *node) noexcept {
    return static_cast<kiv_size_t>(node->endp - node->first_avail);
}

// Re-files a node that has just stopped being active (it sits right after
// the new active node) by its whole free pages, so that the ring after
// active stays in non-increasing order of free_index. The walk stops at the
// new active node at the latest, whose free_index is 0.
inline void refile_displaced(kiv_memnode_t *old_active) noexcept {
    const auto free_index = static_cast<kiv_uint32_t>(node_free_space(old_active) >> kBoundaryIndex);
    old_active->free_index = free_index;
    kiv_memnode_t *node = old_active->next;
    if (free_index >= node->free_index) {
        return;
    }
    do {
        node = node->next;
    } while (free_index < node->free_index);
    list_remove(old_active);
    list_insert(old_active, node);
}

}  // namespace kiv
