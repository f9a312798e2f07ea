// The node allocator behind every pool: nodes of whole pages, per-size free
// lists, and a bound on how much freed memory is kept.
#include <cstdlib>
#include <cstring>

#include "internal/platform.h"
#include "kiv_thread_mutex.h"
#include "memory/pool_internal.h"

using namespace kiv;

namespace {

class AllocatorLock {
public:
    explicit AllocatorLock(kiv_allocator_t *a) noexcept : m_(a->mutex) {
        if (m_) {
            kiv_thread_mutex_lock(m_);
        }
    }
    ~AllocatorLock() {
        if (m_) {
            kiv_thread_mutex_unlock(m_);
        }
    }
    AllocatorLock(const AllocatorLock &) = delete;
    AllocatorLock &operator=(const AllocatorLock &) = delete;

private:
    kiv_thread_mutex_t *m_;
};

// Budget bookkeeping: taking a node out of the free lists makes room for that
// much more kept memory, never above the limit.
inline void budget_return(kiv_allocator_t *a, const kiv_memnode_t *node) noexcept {
    a->current_free_index += node->index + 1;
    if (a->current_free_index > a->max_free_index) {
        a->current_free_index = a->max_free_index;
    }
}

// Whoever takes a node marks the parts it hands out as addressable; the rest
// of the node stays unaddressable under the address sanitizer.
inline kiv_memnode_t *hand_out(kiv_memnode_t *node) noexcept {
    node->next = nullptr;
    node->first_avail = reinterpret_cast<char *>(node) + kMemnodeSize;
    KIV_POISON(node->first_avail, static_cast<kiv_size_t>(node->endp - node->first_avail));
    return node;
}

inline void system_free(kiv_memnode_t *node) noexcept {
    KIV_UNPOISON(node, static_cast<kiv_size_t>(node->endp - reinterpret_cast<char *>(node)));
    std::free(node);
}

kiv_memnode_t *take_from_slots(kiv_allocator_t *a, kiv_uint32_t index) noexcept {
    kiv_uint32_t i = index;
    while (i <= a->max_index && a->free[i] == nullptr) {
        ++i;
    }
    if (i > a->max_index) {
        return nullptr;
    }
    kiv_memnode_t *node = a->free[i];
    a->free[i] = node->next;
    if (a->free[i] == nullptr && i == a->max_index) {
        // Keep max_index naming a non-empty slot (or 0).
        do {
            --a->max_index;
        } while (a->max_index > 0 && a->free[a->max_index] == nullptr);
    }
    budget_return(a, node);
    return node;
}

kiv_memnode_t *take_from_slot0(kiv_allocator_t *a, kiv_uint32_t index) noexcept {
    // First fit, not best fit: slot 0 is unordered and rarely long.
    for (kiv_memnode_t **ref = &a->free[0]; *ref != nullptr; ref = &(*ref)->next) {
        kiv_memnode_t *node = *ref;
        if (node->index >= index) {
            *ref = node->next;
            budget_return(a, node);
            return node;
        }
    }
    return nullptr;
}

}  // namespace

namespace kiv {

bool allocator_size(kiv_size_t in_size, kiv_size_t *size, kiv_uint32_t *index) noexcept {
    // The request plus the header, rounded up to whole pages; refuse sizes for
    // which that does not fit.
    if (in_size > static_cast<kiv_size_t>(-1) - kMemnodeSize - (kBoundarySize - 1)) {
        return false;
    }
    kiv_size_t s = (in_size + kMemnodeSize + kBoundarySize - 1) & ~(kBoundarySize - 1);
    if (s < kMinAlloc) {
        s = kMinAlloc;
    }
    // Where kiv_size_t is wider than the size class, a class that does not
    // fit would be truncated into a small one.
    const kiv_size_t index_wide = (s >> kBoundaryIndex) - 1;
    if (index_wide > 0xffffffffu) {
        return false;
    }
    *size = s;
    *index = static_cast<kiv_uint32_t>(index_wide);
    return true;
}

kiv_memnode_t *allocator_take_locked(kiv_allocator_t *a, kiv_uint32_t index) noexcept {
    kiv_memnode_t *node = nullptr;
    // Small requests search their own slots upwards; only requests beyond
    // every filled slot look at the unordered list of large nodes.
    if (index <= a->max_index) {
        node = take_from_slots(a, index);
    } else if (a->free[0] != nullptr) {
        node = take_from_slot0(a, index);
    }
    return node != nullptr ? hand_out(node) : nullptr;
}

kiv_memnode_t *allocator_fresh(kiv_size_t size, kiv_uint32_t index) noexcept {
    auto *node = static_cast<kiv_memnode_t *>(std::malloc(size));
    if (node == nullptr) {
        return nullptr;
    }
    node->index = index;
    node->endp = reinterpret_cast<char *>(node) + size;
    return hand_out(node);
}

kiv_memnode_t *allocator_give_locked(kiv_allocator_t *a, kiv_memnode_t *node) noexcept {
    kiv_memnode_t *release = nullptr;
    kiv_uint32_t max_index = a->max_index;
    const kiv_uint32_t max_free_index = a->max_free_index;
    kiv_uint32_t budget = a->current_free_index;

    while (node != nullptr) {
        kiv_memnode_t *next = node->next;
        const kiv_uint32_t pages = node->index + 1;
        if (max_free_index != 0 && pages > budget) {
            node->next = release;
            release = node;
        } else {
            char *usable = reinterpret_cast<char *>(node) + kMemnodeSize;
            KIV_POISON(usable, static_cast<kiv_size_t>(node->endp - usable));
            const kiv_uint32_t slot = node->index < kMaxIndex ? node->index : 0;
            node->next = a->free[slot];
            if (node->next == nullptr && slot > max_index) {
                max_index = slot;
            }
            a->free[slot] = node;
            if (max_free_index != 0) {
                budget = pages > budget ? 0 : budget - pages;
            }
        }
        node = next;
    }
    a->max_index = max_index;
    a->current_free_index = budget;
    return release;
}

void allocator_release(kiv_memnode_t *release) noexcept {
    while (release != nullptr) {
        kiv_memnode_t *next = release->next;
        system_free(release);
        release = next;
    }
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_allocator_create(kiv_allocator_t **allocator) {
    *allocator = nullptr;
    auto *a = static_cast<kiv_allocator_t *>(std::malloc(sizeof(kiv_allocator_t)));
    if (a == nullptr) {
        return KIV_ENOMEM;
    }
    std::memset(a, 0, sizeof(*a));
    *allocator = a;
    return KIV_SUCCESS;
}

KIV_DECLARE(void) kiv_allocator_destroy(kiv_allocator_t *allocator) {
    for (kiv_uint32_t i = 0; i < kMaxIndex; ++i) {
        kiv_memnode_t *node = allocator->free[i];
        while (node != nullptr) {
            kiv_memnode_t *next = node->next;
            system_free(node);
            node = next;
        }
    }
    std::free(allocator);
}

KIV_DECLARE(kiv_memnode_t *) kiv_allocator_alloc(kiv_allocator_t *allocator, kiv_size_t in_size) {
    kiv_size_t size;
    kiv_uint32_t index;
    if (!allocator_size(in_size, &size, &index)) {
        return nullptr;
    }
    if (index <= allocator->max_index || allocator->free[0] != nullptr) {
        AllocatorLock lock(allocator);
        if (kiv_memnode_t *node = allocator_take_locked(allocator, index)) {
            return node;
        }
    }
    // A fresh node, obtained outside any lock.
    return allocator_fresh(size, index);
}

KIV_DECLARE(void) kiv_allocator_free(kiv_allocator_t *allocator, kiv_memnode_t *node) {
    kiv_memnode_t *release;
    {
        AllocatorLock lock(allocator);
        release = allocator_give_locked(allocator, node);
    }
    // Memory goes back to the C run-time outside the lock.
    allocator_release(release);
}

KIV_DECLARE(void) kiv_allocator_max_free_set(kiv_allocator_t *allocator, kiv_size_t in_size) {
    AllocatorLock lock(allocator);
    // Whole pages, rounded up, without the wrap that in_size + 4095 would
    // suffer near the top of the range.
    const kiv_size_t pages = (in_size >> kBoundaryIndex) + ((in_size & (kBoundarySize - 1)) != 0);
    const auto max_free_index = pages > 0xffffffffu ? 0xffffffffu : static_cast<kiv_uint32_t>(pages);
    // Unsigned arithmetic on purpose: lowering the limit by more than the
    // remaining budget wraps, and the clamp below leaves the budget at the
    // new limit.
    allocator->current_free_index += max_free_index;
    allocator->current_free_index -= allocator->max_free_index;
    allocator->max_free_index = max_free_index;
    if (allocator->current_free_index > max_free_index) {
        allocator->current_free_index = max_free_index;
    }
}

KIV_DECLARE(void) kiv_allocator_mutex_set(kiv_allocator_t *allocator, kiv_thread_mutex_t *mutex) {
    allocator->mutex = mutex;
}

KIV_DECLARE(kiv_thread_mutex_t *) kiv_allocator_mutex_get(kiv_allocator_t *allocator) {
    return allocator->mutex;
}

KIV_DECLARE(void) kiv_allocator_owner_set(kiv_allocator_t *allocator, kiv_pool_t *pool) {
    allocator->owner = pool;
}

KIV_DECLARE(kiv_pool_t *) kiv_allocator_owner_get(kiv_allocator_t *allocator) {
    return allocator->owner;
}

}  // extern "C"
