/* kiv: memory-mapped files. A map shows a byte range of an open, unbuffered
 * file object as memory: reads through data see the file, and (with
 * KIV_MMAP_WRITE) stores into data change it. Several map records can share
 * one view (kiv_mmap_dup makes one for another pool); the view goes when the
 * last of them is deleted or its pool is cleared or destroyed. */
#ifndef KIV_MMAP_H
#define KIV_MMAP_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Access of a map. KIV_MMAP_READ alone maps the file read-only;
 * KIV_MMAP_WRITE (with or without KIV_MMAP_READ) maps it readable and
 * writable, and the file must be open for writing. KIV_MMAP_COPY maps a
 * private copy-on-write view: stores into it are seen by this map (and its
 * duplicates) only and never reach the file, which needs only read access. */
#define KIV_MMAP_READ 1
#define KIV_MMAP_WRITE 2
#define KIV_MMAP_COPY 4

/* One map record, in pool memory. Callers read data and size; the other
 * fields belong to the library. */
typedef struct kiv_mmap_t kiv_mmap_t;
struct kiv_mmap_t {
    kiv_pool_t *pool;      /* the pool whose cleanup releases this record */
    void *mapping;         /* the file-mapping object (a HANDLE) */
    void *view;            /* base of the mapped view */
    kiv_off_t view_start;  /* file offset of the view: a multiple of the allocation granularity */
    kiv_size_t view_size;  /* bytes mapped: view_offset + size */
    kiv_off_t view_offset; /* requested offset - view_start */
    void *data;            /* view + view_offset: the first requested byte */
    kiv_size_t size;       /* the requested length */
    kiv_mmap_t *ring_next; /* the records sharing this view, in a circle */
    kiv_mmap_t *ring_prev;
};

/** Maps size bytes of file from offset on, with the KIV_MMAP_* access in
 * flags, into a new record in pool, whose cleanup unmaps it. The range
 * must lie inside the file (the system refuses it otherwise).
 * KIV_EINVAL for a size of 0, a negative offset, flags without any access
 * bit, or a range whose view (offset within its allocation unit plus size)
 * would pass 4 GB; KIV_EBADF for a null, closed or buffered file; otherwise
 * the system's error. On failure nothing stays mapped and *newmmap is
 * null. */
KIV_DECLARE(kiv_status_t)
kiv_mmap_create(kiv_mmap_t **newmmap, kiv_file_t *file, kiv_off_t offset, kiv_size_t size, kiv_int32_t flags,
                kiv_pool_t *pool);

/** A second record of old_mmap's view in pool (its own cleanup there): the
 * view lives until every record sharing it is gone. KIV_EINVAL for a map
 * that has already been deleted (*new_mmap is then null). */
KIV_DECLARE(kiv_status_t) kiv_mmap_dup(kiv_mmap_t **new_mmap, kiv_mmap_t *old_mmap, kiv_pool_t *pool);

/** Releases the record now and removes its pool cleanup, whatever the
 * outcome; the last record of a view unmaps it and closes the mapping.
 * Returns the system's error of that, else KIV_SUCCESS (also for a record
 * already deleted). */
KIV_DECLARE(kiv_status_t) kiv_mmap_delete(kiv_mmap_t *mm);

/** The address of the byte at offset within the map: data + offset. An
 * offset equal to size gives the address just past the end; KIV_EINVAL
 * for a negative offset or one beyond size (*addr is then not written). */
KIV_DECLARE(kiv_status_t) kiv_mmap_offset(void **addr, kiv_mmap_t *mm, kiv_off_t offset);

#ifdef __cplusplus
}
#endif

#endif /* KIV_MMAP_H */
