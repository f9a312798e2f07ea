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

/** A walk through every entry under a directory, depth first: each
 * directory comes right before its contents. In the pool it was opened
 * from; the pool's cleanup ends it. Not for use by several threads at
 * once. */
typedef struct kiv_dir_walk_t kiv_dir_walk_t;

/** Walk flag: enter links (and other reparse points) whose target is a
 * directory. Without it a link is handed out as an entry and never
 * entered. */
#define KIV_DIR_WALK_FOLLOW 0x1

/** Opens a walk of dirname ("" for the current directory) with the
 * KIV_DIR_WALK_* flags, in pool. *walk is null on failure, which is
 * kiv_dir_open's for dirname. */
KIV_DECLARE(kiv_status_t)
kiv_dir_walk_open(kiv_dir_walk_t **walk, const char *dirname, kiv_int32_t flags, kiv_pool_t *pool);

/** The next entry of the walk, "." and ".." left out. finfo holds what
 * kiv_dir_read gives for the entry (with wanted, and always the type as
 * kiv_dir_read gives it with KIV_FINFO_LINK: a link or other reparse point
 * is KIV_LNK), name its name, and fname its path: dirname, a '/' unless
 * dirname is empty or ends in a separator, and the names below it joined
 * with '/'. The strings stay valid until the next read of the walk. Within
 * a directory the order is the system's; a directory's entries follow it
 * at once, unless kiv_dir_walk_skip is called before the next read.
 * Returns KIV_SUCCESS or KIV_INCOMPLETE (kiv_dir_read's, for facts that
 * could not be had) for an entry; KIV_EOF once every entry has been
 * handed out. Any other status is a failure on one entry, which finfo
 * names, and the walk goes on with the next read: a directory that cannot
 * be listed (its entry comes with the status of opening it, and its
 * contents are left out), a listing that fails part way (the directory's
 * own path and name; the rest of it is left out), a link to follow whose
 * target cannot be looked up, a directory that is one of its own
 * ancestors through a link (the folded ERROR_CANT_RESOLVE_FILENAME; it is
 * not entered, so a walk always ends), KIV_ENOMEM. A walk holds one open
 * listing for each level from the top down to where it is. */
KIV_DECLARE(kiv_status_t) kiv_dir_walk_read(kiv_finfo_t *finfo, kiv_int32_t wanted, kiv_dir_walk_t *walk);

/** How deep the entry read last lies: 1 for the entries of dirname itself,
 * 2 for theirs, and so on; 0 before the first read and after the end. */
KIV_DECLARE(kiv_int32_t) kiv_dir_walk_depth(const kiv_dir_walk_t *walk);

/** Leaves out the contents of the directory read last (nothing happens
 * after any other entry). KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_dir_walk_skip(kiv_dir_walk_t *walk);

/** Ends the walk now, closing its listings; later reads give KIV_EOF.
 * KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_dir_walk_close(kiv_dir_walk_t *walk);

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
