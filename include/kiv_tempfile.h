/** @file
 * kiv: temporary files, the temporary directory, and copying or appending
 * one file to another. */
#ifndef KIV_TEMPFILE_H
#define KIV_TEMPFILE_H

#include "kiv_errno.h"
#include "kiv_files.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Creates a new file whose name is templ with its trailing run of 'X'
 * replaced by characters of "0-9A-Za-z" drawn from the system's random
 * source; templ is rewritten in place with the name chosen. The file is
 * always created anew (KIV_FOPEN_CREATE | KIV_FOPEN_EXCL are added to
 * flags; 0 means KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_DELONCLOSE as
 * well), and only the current user may open it. When a name is taken the
 * next one is tried, until every name of the pattern has been: then
 * KIV_EINVAL, as for an empty template. KIV_ENOTDIR when the part before
 * the last '/' names something other than a directory; other open and
 * information errors are passed on. */
KIV_DECLARE(kiv_status_t) kiv_file_mktemp(kiv_file_t **fp, char *templ, kiv_int32_t flags, kiv_pool_t *pool);

/** A directory in which temporary files can be made, copied into pool: the
 * first of "TMPDIR", "TMP" and "TEMP" (values shorter than 259 bytes), the
 * system's temporary path, "C:\\TEMP", "/tmp", "/usr/tmp", "/var/tmp", "\\"
 * and the current directory in which a probe file can be created and
 * written. Every call probes again. KIV_EGENERAL when none works. */
KIV_DECLARE(kiv_status_t) kiv_temp_dir_get(const char **temp_dir, kiv_pool_t *pool);

/** @{ */
/** Copies the contents of from_path over to_path (created when missing,
 * truncated otherwise), or appends them to it. perms is ignored on this
 * platform except as KIV_FPROT_FILE_SOURCE_PERMS, which takes the source's.
 * KIV_EINVAL when both name the same file, however spelled (nothing is
 * changed then); otherwise the first open, read, write or close error. */
KIV_DECLARE(kiv_status_t)
kiv_file_copy(const char *from_path, const char *to_path, kiv_fileperms_t perms, kiv_pool_t *pool);
KIV_DECLARE(kiv_status_t)
kiv_file_append(const char *from_path, const char *to_path, kiv_fileperms_t perms, kiv_pool_t *pool);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KIV_TEMPFILE_H */
