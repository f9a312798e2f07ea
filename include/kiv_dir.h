/** @file
 * kiv: directories. Listing (open, read, rewind, close), creation of one
 * directory or of a whole chain of missing parents, and removal. Paths are
 * UTF-8; '/' and '\\' are both separators. */
#ifndef KIV_DIR_H
#define KIV_DIR_H

#include "kiv_errno.h"
#include "kiv_files.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** An open directory listing, in the pool it was opened from; the pool's
 * cleanup ends the listing. */
typedef struct kiv_dir_t kiv_dir_t;

/** Opens a listing of dirname ("" for the current directory) in pool. On
 * failure (for example the folded ERROR_PATH_NOT_FOUND or
 * ERROR_FILE_NOT_FOUND for a missing directory) *new_dir is null. */
KIV_DECLARE(kiv_status_t) kiv_dir_open(kiv_dir_t **new_dir, const char *dirname, kiv_pool_t *pool);

/** The next entry, "." and ".." included, in the order the system lists
 * them; entries whose full name would reach 259 units are skipped. finfo
 * holds at least the facts of a directory entry (type, times, size) and the
 * entry's name in name; wanted facts beyond those are looked up by name
 * (KIV_INCOMPLETE when some could not be had). name and the other strings
 * of finfo stay valid until the next read of the same listing. The end of
 * the listing is the folded ERROR_NO_MORE_FILES, for which
 * KIV_STATUS_IS_ENOENT is true: loop while the status is KIV_SUCCESS or
 * KIV_INCOMPLETE, then test the last one with KIV_STATUS_IS_ENOENT. */
KIV_DECLARE(kiv_status_t) kiv_dir_read(kiv_finfo_t *finfo, kiv_int32_t wanted, kiv_dir_t *thedir);

/** Starts the listing again from its first entry. */
KIV_DECLARE(kiv_status_t) kiv_dir_rewind(kiv_dir_t *thedir);

/** Ends the listing now. */
KIV_DECLARE(kiv_status_t) kiv_dir_close(kiv_dir_t *thedir);

/** Creates the directory path; perm is ignored on this platform. An
 * existing directory gives the folded ERROR_ALREADY_EXISTS. */
KIV_DECLARE(kiv_status_t) kiv_dir_make(const char *path, kiv_fileperms_t perm, kiv_pool_t *pool);

/** Creates path and every missing parent; an existing directory is success.
 */
KIV_DECLARE(kiv_status_t) kiv_dir_make_recursive(const char *path, kiv_fileperms_t perm, kiv_pool_t *pool);

/** Removes the empty directory path. */
KIV_DECLARE(kiv_status_t) kiv_dir_remove(const char *path, kiv_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif /* KIV_DIR_H */
