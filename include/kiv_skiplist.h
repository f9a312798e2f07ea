/** @file
 * kiv: skip lists, ordered containers of caller-owned pointers with expected
 * logarithmic search, insertion and removal. A list may carry secondary
 * orderings (indexes) over the same elements: inserting into the list
 * inserts into every index, removing an element removes it everywhere. A
 * list is not safe for concurrent use. */
#ifndef KIV_SKIPLIST_H
#define KIV_SKIPLIST_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"
#include "kiv_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Negative when the first argument orders before the second, 0 when they
 * are equal, positive otherwise. */
typedef int (*kiv_skiplist_compare)(void *, void *);
/** Releases one element's data. */
typedef void (*kiv_skiplist_freefunc)(void *);

typedef struct kiv_skiplist kiv_skiplist;
typedef struct kiv_skiplistnode kiv_skiplistnode;

/** One element's node on one level. Head nodes (the start of every level) have
 * null data; the head nodes form one tower from bottom to top. */
struct kiv_skiplistnode {
    void *data;
    kiv_skiplistnode *next;
    kiv_skiplistnode *prev;       /* the head node for the first element; null in head nodes */
    kiv_skiplistnode *down;       /* same element one level lower; null at the bottom */
    kiv_skiplistnode *up;         /* same element one level higher; null at the top */
    kiv_skiplistnode *prev_index; /* same element in the previous list of its index chain */
    kiv_skiplistnode *next_index; /* same element in the next list of its index chain */
    kiv_skiplist *owner;          /* the list this node belongs to */
};

struct kiv_skiplist {
    kiv_skiplist_compare compare;     /* new element against an element in the list */
    kiv_skiplist_compare compare_key; /* key against an element in the list */
    kiv_int32_t height;               /* levels; 0 while the list has no nodes */
    kiv_skiplistnode *top;            /* head node of the top level, or null */
    kiv_skiplistnode *bottom;         /* head node of the bottom level, or null */
    kiv_skiplist *index;              /* the indexes, a list of lists ordered by the address
                                         of their compare; null inside an index */
    kiv_array_header_t *node_cache;   /* pool-based lists: one entry per node size,
                                                {kiv_int32_t size; array of {void *mem;
                                                char in_use;}} */
    kiv_pool_t *pool;                 /* null for heap-based lists */
};

/** Makes an empty list with no comparators and no indexes. With a pool, the
 * list and its nodes live in the pool and freed nodes are kept for reuse;
 * with a null pool they come from the C run-time heap: the caller ends such
 * a list with kiv_skiplist_destroy and then frees sl->index and sl with the
 * C run-time's free. KIV_ENOMEM (and *sl null) when memory is short. */
KIV_DECLARE(kiv_status_t) kiv_skiplist_init(kiv_skiplist **sl, kiv_pool_t *pool);

/** The first call sets the list's own comparators; later calls
 * add an index, as kiv_skiplist_add_index. */
KIV_DECLARE(void)
kiv_skiplist_set_compare(kiv_skiplist *sl, kiv_skiplist_compare comp, kiv_skiplist_compare compk);
/** Adds an index ordered by comp (compk compares keys) and fills it with the
 * current elements. Nothing happens when an index with this comp exists,
 * when comp is null, when sl is itself an index, or when the new ordering
 * finds two current elements equal or memory runs short. */
KIV_DECLARE(void)
kiv_skiplist_add_index(kiv_skiplist *sl, kiv_skiplist_compare comp, kiv_skiplist_compare compk);

/** Inserts data with the list's compare and into every index; returns the
 * element's bottom node. Null, with the list unchanged, when the list has no
 * compare, when an equal element is present in the list or in any index,
 * or when memory runs short. */
KIV_DECLARE(kiv_skiplistnode *) kiv_skiplist_insert(kiv_skiplist *sl, void *data);
/** The same, ordering the main list by comp. */
KIV_DECLARE(kiv_skiplistnode *)
kiv_skiplist_insert_compare(kiv_skiplist *sl, void *data, kiv_skiplist_compare comp);

/** The element that compare_key finds equal to key, or null. When iter is not
 * null it receives the element's node (null when nothing is found); the
 * cursor then iterates in that ordering. Null at once without a compare. */
KIV_DECLARE(void *) kiv_skiplist_find(kiv_skiplist *sl, void *key, kiv_skiplistnode **iter);
/** The same in the ordering named by comp: the list's own when comp is its
 * compare, otherwise the index made with comp (searched with that index's
 * compk). Null, and a null cursor, when comp names no ordering of the list. */
KIV_DECLARE(void *)
kiv_skiplist_find_compare(kiv_skiplist *sl, void *key, kiv_skiplistnode **iter, kiv_skiplist_compare comp);

/** The first element's bottom node, or null when the list is empty. */
KIV_DECLARE(kiv_skiplistnode *) kiv_skiplist_getlist(kiv_skiplist *sl);
/** @{ */
/** Move the cursor to the next or previous node and return its element. A
 * null cursor stays null and yields null. Stepping back from the first
 * element moves the cursor to the head node (yielding null); from there
 * kiv_skiplist_next yields the first element again. */
KIV_DECLARE(void *) kiv_skiplist_next(kiv_skiplist *sl, kiv_skiplistnode **iter);
KIV_DECLARE(void *) kiv_skiplist_previous(kiv_skiplist *sl, kiv_skiplistnode **iter);
/** @} */

/** Removes the element that compare_key finds equal to key from the list and
 * every index, calling myfree (when not null) on its data. Returns the
 * list's height afterwards (0 when it became empty), or 0 when nothing was
 * removed or the list has no compare. */
KIV_DECLARE(int) kiv_skiplist_remove(kiv_skiplist *sl, void *key, kiv_skiplist_freefunc myfree);
/** The same, searching the ordering named by comp, which is the list's
 * compk for the list itself, or an index's comp for that index (the key is
 * then compared with that comp). 0 when comp names no ordering. */
KIV_DECLARE(int)
kiv_skiplist_remove_compare(kiv_skiplist *sl, void *key, kiv_skiplist_freefunc myfree,
                            kiv_skiplist_compare comp);
/** Empties the list and its indexes, calling myfree (when not null) on every
 * element's data. The indexes stay registered. */
KIV_DECLARE(void) kiv_skiplist_remove_all(kiv_skiplist *sl, kiv_skiplist_freefunc myfree);

/** Removes the first element from the list and every index and returns it
 * after calling myfree (when not null) on it; null when the list is empty. */
KIV_DECLARE(void *) kiv_skiplist_pop(kiv_skiplist *sl, kiv_skiplist_freefunc myfree);
/** The first element, left in place, or null. */
KIV_DECLARE(void *) kiv_skiplist_peek(kiv_skiplist *sl);

/** Removes and releases every index, then empties the list with myfree. The
 * list record itself stays usable. */
KIV_DECLARE(void) kiv_skiplist_destroy(kiv_skiplist *sl, kiv_skiplist_freefunc myfree);

/** Moves the elements of sl2 into sl1 and returns sl1; sl2 is left empty.
 * When sl1 is empty the two records exchange their contents entirely
 * (elements, comparators, indexes, pool). Otherwise every element of sl2 is
 * inserted into sl1; those equal to one already present are dropped without
 * a free function. Merging a list with itself changes nothing. */
KIV_DECLARE(kiv_skiplist *) kiv_skiplist_merge(kiv_skiplist *sl1, kiv_skiplist *sl2);

/** size bytes of zero-filled memory, from the list's pool (reusing a block of
 * that size given back with kiv_skiplist_free) or from the heap; null when
 * memory is short (after the pool's abort function was called). */
KIV_DECLARE(void *) kiv_skiplist_alloc(kiv_skiplist *sl, kiv_size_t size);
/** Gives back memory from kiv_skiplist_alloc of the same list; memory the list
 * did not hand out is ignored in pool-based lists. */
KIV_DECLARE(void) kiv_skiplist_free(kiv_skiplist *sl, void *mem);

#ifdef __cplusplus
}
#endif

#endif /* KIV_SKIPLIST_H */
