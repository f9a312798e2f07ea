/** @file
 * kiv: growable arrays and string tables in pool memory.
 *
 * An array is a header (kiv_array_header_t) over storage of fixed-size
 * elements; callers read nelts and elts directly and index the storage
 * themselves. Growth takes a larger block from the array's pool and copies;
 * the old storage is never freed.
 *
 * A table is an ordered list of (key, value) string pairs whose keys compare
 * without regard to case (the C run-time's strcasecmp) and may repeat. It
 * keeps insertion order and speeds up lookups with a small index over the
 * first byte of each key. Neither is safe for concurrent use. */
#ifndef KIV_TABLES_H
#define KIV_TABLES_H

#include <stdarg.h>

#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Element i starts at elts + i * elt_size; 0 <= nelts <= nalloc. */
typedef struct kiv_array_header_t {
    kiv_pool_t *pool; /* where grown storage comes from */
    int elt_size;     /* bytes per element */
    int nelts;        /* elements in use */
    int nalloc;       /* elements the storage can hold */
    char *elts;       /* the storage */
} kiv_array_header_t;

/** One (key, value) pair of a table. key_checksum packs the key's first four
 * bytes with their case bits cleared; it is a pre-filter before strcasecmp. */
typedef struct kiv_table_entry_t {
    char *key;
    char *val;
    kiv_uint32_t key_checksum;
} kiv_table_entry_t;

/** Slots of the lookup index: a key's slot is its first byte AND 31, so keys
 * that differ only in case share a slot. */
#define KIV_TABLE_HASH_SIZE 32

/** A table is an array of kiv_table_entry_t (elt_size 12) followed by the
 * index: bit h of index_initialized is set when slot h has entries, which
 * then all lie between index_first[h] and index_last[h] inclusive. */
typedef struct kiv_table_t {
    kiv_array_header_t a;
    kiv_uint32_t index_initialized;
    int index_first[KIV_TABLE_HASH_SIZE];
    int index_last[KIV_TABLE_HASH_SIZE];
} kiv_table_t;

/** Flags of kiv_table_compress and kiv_table_overlap: of duplicate keys one
 * entry survives, at the first key's position, holding the last duplicate's
 * value (SET) or all values in table order joined by ", " (MERGE). Any value
 * other than MERGE acts as SET. */
#define KIV_OVERLAP_TABLES_SET 0
#define KIV_OVERLAP_TABLES_MERGE 1

/** Callback of kiv_table_do: called with the caller's rec and one entry;
 * returning 0 stops the walk over the current filter key. */
typedef int(kiv_table_do_callback_fn_t)(void *rec, const char *key, const char *value);

/* Arrays. Every function that takes storage calls the pool's abort function
 * with KIV_ENOMEM and leaves the array unchanged when the storage cannot be
 * had or its size (elements times elt_size) exceeds the signed 32-bit range. */

/** A new array in pool with room for nelts elements (1 when nelts <= 0),
 * zero-filled, none in use. Null when nelts * elt_size is out of range or
 * memory is short. */
KIV_DECLARE(kiv_array_header_t *) kiv_array_make(kiv_pool_t *pool, int nelts, int elt_size);
/** 1 when arr is null or has no elements, else 0. */
KIV_DECLARE(int) kiv_is_empty_array(const kiv_array_header_t *arr);
/** No elements in use; the storage and capacity stay. */
KIV_DECLARE(void) kiv_array_clear(kiv_array_header_t *arr);
/** Appends one element and returns its address, doubling the storage when it
 * is full. The element is zero only when its slot has never held data; a
 * slot given up by pop or clear keeps its old bytes. Null when it cannot grow. */
KIV_DECLARE(void *) kiv_array_push(kiv_array_header_t *arr);
/** Removes the last element and returns its address (its bytes stay until
 * overwritten); null when the array is empty. */
KIV_DECLARE(void *) kiv_array_pop(kiv_array_header_t *arr);
/** Appends all elements of src to dst. Does nothing when the element sizes
 * differ. */
KIV_DECLARE(void) kiv_array_cat(kiv_array_header_t *dst, const kiv_array_header_t *src);
/** A new header in pool sharing first's storage, then second appended (which
 * moves it to storage of its own when second is not empty). */
KIV_DECLARE(kiv_array_header_t *)
kiv_array_append(kiv_pool_t *pool, const kiv_array_header_t *first, const kiv_array_header_t *second);
/** An independent copy in pool with arr's capacity; unused slots zero-filled. */
KIV_DECLARE(kiv_array_header_t *) kiv_array_copy(kiv_pool_t *pool, const kiv_array_header_t *arr);
/** A new header in pool sharing arr's storage, with capacity equal to its
 * element count, so that its first push moves it to storage of its own. */
KIV_DECLARE(kiv_array_header_t *) kiv_array_copy_hdr(kiv_pool_t *pool, const kiv_array_header_t *arr);
/** For an array of char pointers: the strings joined in pool with sep between
 * consecutive elements (no separator when sep is NUL); null elements count
 * as empty. "" for an empty array; null when memory is short. */
KIV_DECLARE(char *) kiv_array_pstrcat(kiv_pool_t *pool, const kiv_array_header_t *arr, const char sep);

/* Tables. The plain forms of set, merge and add copy key and value into the
 * table's pool; the forms ending in n store the caller's pointers, which
 * must then live as long as the table. */

/** A new empty table in pool with room for nelts entries (1 when nelts <= 0). */
KIV_DECLARE(kiv_table_t *) kiv_table_make(kiv_pool_t *pool, int nelts);
/** A copy in pool with t's capacity and index; the strings are shared. */
KIV_DECLARE(kiv_table_t *) kiv_table_copy(kiv_pool_t *pool, const kiv_table_t *t);
/** A copy in pool made by adding every entry of t in order, strings copied. */
KIV_DECLARE(kiv_table_t *) kiv_table_clone(kiv_pool_t *pool, const kiv_table_t *t);
/** The entries as an array of kiv_table_entry_t: the table's own address. */
KIV_DECLARE(const kiv_array_header_t *) kiv_table_elts(const kiv_table_t *t);
/** 1 when t is null or has no entries, else 0. */
KIV_DECLARE(int) kiv_is_empty_table(const kiv_table_t *t);
/** No entries; the storage stays. */
KIV_DECLARE(void) kiv_table_clear(kiv_table_t *t);

/** The value of the first entry with key, or null (also for a null key). */
KIV_DECLARE(const char *) kiv_table_get(const kiv_table_t *t, const char *key);
/** All values of key joined by "," in pool; the value itself when there is
 * only one; null when there is none. */
KIV_DECLARE(const char *) kiv_table_getm(kiv_pool_t *pool, const kiv_table_t *t, const char *key);
/** @{ */
/** Makes key have exactly one entry, with value val. An existing entry keeps
 * its position and its stored key; later duplicates are removed. */
KIV_DECLARE(void) kiv_table_set(kiv_table_t *t, const char *key, const char *val);
KIV_DECLARE(void) kiv_table_setn(kiv_table_t *t, const char *key, const char *val);
/** @} */
/** Removes every entry with key. */
KIV_DECLARE(void) kiv_table_unset(kiv_table_t *t, const char *key);
/** @{ */
/** Appends ", " and val to the first entry's value (always as a new string in
 * the table's pool), or adds an entry when key is absent. */
KIV_DECLARE(void) kiv_table_merge(kiv_table_t *t, const char *key, const char *val);
KIV_DECLARE(void) kiv_table_mergen(kiv_table_t *t, const char *key, const char *val);
/** @} */
/** @{ */
/** Appends an entry, even when key exists. */
KIV_DECLARE(void) kiv_table_add(kiv_table_t *t, const char *key, const char *val);
KIV_DECLARE(void) kiv_table_addn(kiv_table_t *t, const char *key, const char *val);
/** @} */

/** A new table in pool holding overlay's entries followed by base's, in
 * storage of its own (the strings are shared). */
KIV_DECLARE(kiv_table_t *)
kiv_table_overlay(kiv_pool_t *pool, const kiv_table_t *overlay, const kiv_table_t *base);

/** Calls comp(rec, key, value) for entries of t in order. With no filter keys
 * (the first variadic argument is null) every entry is visited until comp
 * returns 0. Otherwise, for each filter key up to the terminating null, the
 * entries with that key are visited until comp returns 0; the next filter
 * key is still visited. Returns 0 when comp returned 0 at all, else 1. */
KIV_DECLARE_NONSTD(int) kiv_table_do(kiv_table_do_callback_fn_t *comp, void *rec, const kiv_table_t *t, ...);
/** kiv_table_do with the filter keys (ended by a null pointer) in vp. */
KIV_DECLARE(int) kiv_table_vdo(kiv_table_do_callback_fn_t *comp, void *rec, const kiv_table_t *t, va_list vp);

/** Merges duplicate keys as the flags say (KIV_OVERLAP_TABLES_SET or _MERGE);
 * each key keeps its first entry, in place, and table order is kept. */
KIV_DECLARE(void) kiv_table_compress(kiv_table_t *t, unsigned flags);
/** Appends b's entries to a, then kiv_table_compress(a, flags). */
KIV_DECLARE(void) kiv_table_overlap(kiv_table_t *a, const kiv_table_t *b, unsigned flags);

#ifdef __cplusplus
}
#endif

#endif /* KIV_TABLES_H */
