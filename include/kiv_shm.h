/* kiv: shared memory. A segment is memory that several processes map at
 * once. Anonymous segments live in the page file and reach other processes
 * as native handles (kiv_os_shm_get, kiv_os_shm_put in kiv_win32.h); named
 * segments are backed by a file whose path is also the segment's name.
 *
 * Every segment starts with an 8-byte header in native byte order: the size
 * of the whole mapping (32 bits), then the size its creator asked for (32
 * bits). The caller's memory follows it: kiv_shm_baseaddr_get is the base of
 * the mapping plus 8. The mapping's size is the requested size plus the
 * header rounded up to the allocation granularity (64 KiB).
 *
 * Names. The system object of a named segment is the file-mapping object
 * called "Global\" or "Local\" (the namespace) followed by the file path as
 * given, in UTF-16, with every ':', '/' and '\' turned into '_'. A path too
 * long for the 256-unit object name keeps its tail (starting on a whole
 * character). So the path "c:/dir/seg" names "Local\c__dir_seg" or
 * "Global\c__dir_seg". Programs that share a segment with kiv, or open
 * kiv's segments with the system's own calls, rely on these names: they do
 * not change.
 *
 * Namespace. KIV_SHM_NS_GLOBAL chooses "Global\", KIV_SHM_NS_LOCAL alone
 * "Local\". With neither, a segment is created in "Global\" unless the
 * process's (or the impersonating thread's) token is known to lack the
 * privilege SeCreateGlobalPrivilege, in which case it goes to "Local\";
 * attaching without a flag tries the namespace that creation would choose
 * first and the other one after it. */
#ifndef KIV_SHM_H
#define KIV_SHM_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_shm_t kiv_shm_t;

/* Namespace flags of kiv_shm_create_ex and kiv_shm_attach_ex. */
#define KIV_SHM_NS_LOCAL 1
#define KIV_SHM_NS_GLOBAL 2

/** kiv_shm_create_ex with flags 0. */
KIV_DECLARE(kiv_status_t)
kiv_shm_create(kiv_shm_t **m, kiv_size_t reqsize, const char *filename, kiv_pool_t *pool);

/** Creates a segment of reqsize bytes of the caller's memory in a new record
 * in pool, whose cleanup unmaps it (and, for a named segment, deletes the
 * backing file). A null filename makes an anonymous segment; otherwise the
 * file is created (or opened) and sized to the mapping, and the segment is
 * named after it in the namespace chosen by flags (see the top of this
 * header). The header is written before the call returns. KIV_EINVAL when
 * reqsize plus the header, rounded up, would not fit in 32 bits, or the name
 * is not valid UTF-8; KIV_EEXIST, with the existing segment and its backing
 * file untouched, when a segment of that name exists in the chosen
 * namespace; otherwise the file's or the system's error. On failure nothing
 * stays mapped, *m is not written, and the backing file is put back as it
 * was (deleted when this call made it, given back its old length otherwise). */
KIV_DECLARE(kiv_status_t)
kiv_shm_create_ex(kiv_shm_t **m, kiv_size_t reqsize, const char *filename, kiv_pool_t *pool,
                  kiv_int32_t flags);

/** kiv_shm_attach_ex with flags 0. */
KIV_DECLARE(kiv_status_t) kiv_shm_attach(kiv_shm_t **m, const char *filename, kiv_pool_t *pool);

/** Maps the existing segment named after filename into a new record in pool,
 * whose cleanup unmaps it (an attached segment never deletes the backing
 * file). The sizes come from the segment's header, which any process with
 * access can overwrite: they are believed only as far as the mapped view
 * reaches, so kiv_shm_size_get never exceeds the memory that is really there
 * (its committed pages from the start). KIV_EINVAL for a null filename or a
 * segment whose first page is not committed (a mapping made with
 * SEC_RESERVE); when the name exists in no namespace tried, the not-found
 * error of the last one (e.g. KIV_FROM_OS_ERROR(ERROR_FILE_NOT_FOUND));
 * otherwise the system's error. */
KIV_DECLARE(kiv_status_t)
kiv_shm_attach_ex(kiv_shm_t **m, const char *filename, kiv_pool_t *pool, kiv_int32_t flags);

/** Unmaps the segment now and removes its pool cleanup, whatever the
 * outcome; the creator's record also deletes the backing file. Returns the
 * first error (unmapping, closing, deleting), else KIV_SUCCESS (also for a
 * record already destroyed or detached). */
KIV_DECLARE(kiv_status_t) kiv_shm_destroy(kiv_shm_t *m);

/** The same as kiv_shm_destroy. */
KIV_DECLARE(kiv_status_t) kiv_shm_detach(kiv_shm_t *m);

/** Deletes the backing file of a named segment (the segment itself stays
 * while any process has it mapped). The file's error, if any. */
KIV_DECLARE(kiv_status_t) kiv_shm_remove(const char *filename, kiv_pool_t *pool);

/** The caller's memory: the base of the mapping plus the 8-byte header;
 * null after destroy or detach. */
KIV_DECLARE(void *) kiv_shm_baseaddr_get(const kiv_shm_t *m);

/** The size the creator asked for (for an attached segment, as far as the
 * view really reaches). */
KIV_DECLARE(kiv_size_t) kiv_shm_size_get(const kiv_shm_t *m);

/** The pool the record lives in. */
KIV_DECLARE(kiv_pool_t *) kiv_shm_pool_get(const kiv_shm_t *m);

#ifdef __cplusplus
}
#endif

#endif /* KIV_SHM_H */
