/** @file
 * kiv: the allocator that gives pools their memory in nodes of whole 4096-byte
 * pages and keeps freed nodes on per-size free lists for reuse. */
#ifndef KIV_ALLOCATOR_H
#define KIV_ALLOCATOR_H

#include "kiv_errno.h"
#include "kiv_general.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The header at the start of every node. A node is (index + 1) * 4096 bytes
 * long; the usable space runs from just past this header (rounded up to 8
 * bytes, 24 bytes with 32-bit pointers) to endp. */
typedef struct kiv_memnode_t kiv_memnode_t;
struct kiv_memnode_t {
    kiv_memnode_t *next;     /* next node of the list the node is on */
    kiv_memnode_t **ref;     /* the link that points here (pool rings only) */
    kiv_uint32_t index;      /* size class: (index + 1) pages */
    kiv_uint32_t free_index; /* whole free pages left (kept by pools) */
    char *first_avail;       /* first byte not yet handed out */
    char *endp;              /* one past the last byte of the node */
};

#define KIV_MEMNODE_T_SIZE ((sizeof(kiv_memnode_t) + 7) & ~(kiv_size_t)7)

/** Limit value of kiv_allocator_max_free_set: keep every freed node. */
#define KIV_ALLOCATOR_MAX_FREE_UNLIMITED 0

/** Makes an allocator with no limit, no mutex and no owner. Sets *allocator to
 * null first; returns KIV_ENOMEM when the record cannot be had. */
KIV_DECLARE(kiv_status_t) kiv_allocator_create(kiv_allocator_t **allocator);

/** Gives every free node, then the record, back to the C run-time. Nodes still
 * handed out are not tracked and stay the caller's. */
KIV_DECLARE(void) kiv_allocator_destroy(kiv_allocator_t *allocator);

/** Returns a node with at least size usable bytes after its header (at least
 * 8192 bytes in all), reusing a free node when one fits; null when memory is
 * short or size plus the header does not fit in kiv_size_t. */
KIV_DECLARE(kiv_memnode_t *) kiv_allocator_alloc(kiv_allocator_t *allocator, kiv_size_t size);

/** Gives back the whole chain that starts at node and is linked through next.
 * Nodes beyond the free-memory limit go back to the C run-time. */
KIV_DECLARE(void) kiv_allocator_free(kiv_allocator_t *allocator, kiv_memnode_t *node);

/** Limits the freed memory the allocator keeps to size bytes (rounded up to
 * whole pages); 0 keeps everything. */
KIV_DECLARE(void) kiv_allocator_max_free_set(kiv_allocator_t *allocator, kiv_size_t size);

/** @{ */
/** Plain field accessors; they take no lock. With a mutex set, alloc, free and
 * max_free_set hold it while they touch the lists. */
KIV_DECLARE(void) kiv_allocator_mutex_set(kiv_allocator_t *allocator, kiv_thread_mutex_t *mutex);
KIV_DECLARE(kiv_thread_mutex_t *) kiv_allocator_mutex_get(kiv_allocator_t *allocator);
/** @} */
/** @{ */
/** The owner pool destroys the allocator when it is itself destroyed. */
KIV_DECLARE(void) kiv_allocator_owner_set(kiv_allocator_t *allocator, kiv_pool_t *pool);
KIV_DECLARE(kiv_pool_t *) kiv_allocator_owner_get(kiv_allocator_t *allocator);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KIV_ALLOCATOR_H */
