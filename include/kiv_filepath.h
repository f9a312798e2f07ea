/** @file
 * kiv: path names. Roots, merging a base path with an added path (with
 * containment and true-name rules), the current directory and search-path
 * lists. Paths are UTF-8; '/' and '\\' are both separators on input. */
#ifndef KIV_FILEPATH_H
#define KIV_FILEPATH_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"
#include "kiv_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of kiv_filepath_root and kiv_filepath_merge, combined by or. */

/** The merged result must lie inside the base path. The added path is then
 * also held to the rules of a name served from under a root: a segment that
 * names a device (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and their
 * superscript-digit forms, CONIN$, CONOUT$, in any case, also with an
 * extension or trailing dots or spaces), holds ':' (an alternate data
 * stream), a control byte or another byte that cannot be part of a file
 * name gives KIV_EBADPATH, and one with '*' or '?' gives KIV_EPATHWILD. A
 * root in the added path that cannot lie under the base root (another
 * drive, another server or share, a rooted name under a relative base) is
 * refused with KIV_EABOVEROOT before the system is asked about it. */
#define KIV_FILEPATH_NOTABOVEROOT 0x01
/** Fail with KIV_EABOVEROOT as soon as the added path is rooted or a ".."
 * climbs above the retained base or the root; the segment rules above apply
 * as well. */
#define KIV_FILEPATH_SECUREROOTTEST 0x02
/** The result must be absolute. */
#define KIV_FILEPATH_NOTRELATIVE 0x04
/** The result must be relative. */
#define KIV_FILEPATH_NOTABSOLUTE 0x08
/** Produce '\\' separators (otherwise '/'). */
#define KIV_FILEPATH_NATIVE 0x10
/** Validate roots against the system and replace each existing component by
 * the name as the file system stores it. */
#define KIV_FILEPATH_TRUENAME 0x20

/** Encodings of file names reported by kiv_filepath_encoding. */
#define KIV_FILEPATH_ENCODING_UNKNOWN 0
#define KIV_FILEPATH_ENCODING_LOCALE 1
#define KIV_FILEPATH_ENCODING_UTF8 2

/** Splits the root off *filepath. On KIV_SUCCESS (a complete root: "c:/",
 * "//server/share/") or KIV_EINCOMPLETE (a root that needs a current
 * directory or more names: "c:", "/", "//server/") *rootpath is a copy in
 * pool and *filepath moves past the root and the separators after it.
 * KIV_ERELATIVE: there is no root and nothing is stored. KIV_EBADPATH: a
 * malformed server or share name, or a device or volume name ("//./x").
 * The "//?/" and "//./" prefixes are understood. The root keeps the input's
 * separators unless KIV_FILEPATH_TRUENAME, which writes '/' (or '\\' with
 * KIV_FILEPATH_NATIVE), upper-cases a drive letter and validates the root
 * with the system, taking server and share names in their stored case. */
KIV_DECLARE(kiv_status_t)
kiv_filepath_root(const char **rootpath, const char **filepath, kiv_int32_t flags, kiv_pool_t *pool);

/** Joins rootpath (the base; null for the current directory) and addpath
 * (null for "") into one clean path in pool: "." segments vanish, ".."
 * removes the previous segment (it is ignored at a root and kept where a
 * relative result climbs), trailing dots and spaces of each segment go, and
 * separators become '/' ('\\' with KIV_FILEPATH_NATIVE). A rooted addpath
 * replaces the base, or keeps its root ("/x"). Results are at most 258
 * bytes, else KIV_ENAMETOOLONG. Other failures: KIV_EABOVEROOT,
 * KIV_EABSOLUTE, KIV_ERELATIVE, KIV_EINCOMPLETE (a rule of the flags is
 * broken), KIV_EBADPATH, KIV_EPATHWILD, KIV_EINVAL (malformed UTF-8) and
 * system errors; nothing is stored in *newpath on failure. With a null base
 * and KIV_FILEPATH_NOTABOVEROOT the base is the process's current
 * directory and a drive-relative addpath on another drive ("D:x") is
 * refused; without it such an addpath starts from that drive's current
 * directory. */
KIV_DECLARE(kiv_status_t)
kiv_filepath_merge(char **newpath, const char *rootpath, const char *addpath, kiv_int32_t flags,
                   kiv_pool_t *pool);

/** The current directory in pool, with '/' separators unless
 * KIV_FILEPATH_NATIVE. KIV_ENAMETOOLONG when it does not fit the 259-byte
 * UTF-8 limit of path names; a system error when it cannot be read. */
KIV_DECLARE(kiv_status_t) kiv_filepath_get(char **path, kiv_int32_t flags, kiv_pool_t *pool);

/** Makes path the current directory of the process. */
KIV_DECLARE(kiv_status_t) kiv_filepath_set(const char *path, kiv_pool_t *pool);

/** Splits a search-path list at ';' into a new array (element size one
 * string pointer) of copies in pool; empty elements vanish. */
KIV_DECLARE(kiv_status_t)
kiv_filepath_list_split(kiv_array_header_t **pathelts, const char *liststr, kiv_pool_t *pool);

/** Joins an array of string pointers with ';' into one list in pool,
 * leaving out empty elements (an empty element 0 still leaves its
 * separator). Stores null when every element is empty. KIV_EINVAL when the
 * array's elements are not string pointers. */
KIV_DECLARE(kiv_status_t)
kiv_filepath_list_merge(char **liststr, kiv_array_header_t *pathelts, kiv_pool_t *pool);

/** @{ */
/** The same as the two above with the separator given. */
KIV_DECLARE(kiv_status_t)
kiv_filepath_list_split_impl(kiv_array_header_t **pathelts, const char *liststr, char separator,
                             kiv_pool_t *pool);
KIV_DECLARE(kiv_status_t)
kiv_filepath_list_merge_impl(char **liststr, kiv_array_header_t *pathelts, char separator, kiv_pool_t *pool);
/** @} */

/** Stores the encoding of file names, KIV_FILEPATH_ENCODING_UTF8. */
KIV_DECLARE(kiv_status_t) kiv_filepath_encoding(int *style, kiv_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif /* KIV_FILEPATH_H */
