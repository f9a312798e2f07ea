/* kiv: user and group identity. Users and groups are named by their security
 * identifiers (SIDs): kiv_uid_t and kiv_gid_t (kiv_general.h) point at a SID
 * in the pool that produced it, which owns it; the library never frees one.
 * Names go in and come out as UTF-8. A name may carry the system to ask
 * before a '/' or '\' ("HOST\alice"); without one the local system is
 * asked. */
#ifndef KIV_USER_H
#define KIV_USER_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The user and the primary group of the calling process's token, copied
 * into pool. *userid is null on failure, which is the system's error. */
KIV_DECLARE(kiv_status_t) kiv_uid_current(kiv_uid_t *userid, kiv_gid_t *groupid, kiv_pool_t *p);

/** Looks the account username up to its SID, stored in pool in *userid. The
 * primary group is not determined: *groupid becomes null on success. On
 * failure neither output is written: KIV_EINVAL for a name that is not
 * valid UTF-8 or whose account part is empty (`""`, `"\"`, `"host/"`),
 * otherwise the system's error (for an unknown name,
 * KIV_FROM_OS_ERROR(ERROR_NONE_MAPPED)). */
KIV_DECLARE(kiv_status_t)
kiv_uid_get(kiv_uid_t *userid, kiv_gid_t *groupid, const char *username, kiv_pool_t *p);

/** The account name (without its domain) of a user's SID, in pool. Users,
 * aliases and well-known groups are accepted; KIV_EINVAL for a null SID or a
 * SID of another kind (a group), otherwise the system's error. */
KIV_DECLARE(kiv_status_t) kiv_uid_name_get(char **username, kiv_uid_t userid, kiv_pool_t *p);

/** KIV_SUCCESS when the two SIDs are equal, KIV_EMISMATCH when they differ,
 * KIV_EINVAL when either is null or not a valid SID. */
KIV_DECLARE(kiv_status_t) kiv_uid_compare(kiv_uid_t left, kiv_uid_t right);

/** The home (profile) directory of the user username as the system's profile
 * list records it, environment references expanded, with '/' as the
 * separator, in pool. The lookup's error (see kiv_uid_get), the registry's
 * error when the user has no profile, KIV_ENOENT for a profile value that is
 * not a string, or a conversion error. */
KIV_DECLARE(kiv_status_t) kiv_uid_homepath_get(char **dirname, const char *username, kiv_pool_t *p);

/** Looks the group (or any account) groupname up to its SID, stored in pool
 * in *groupid. KIV_EINVAL for a name that is not valid UTF-8 or whose
 * account part is empty, otherwise the system's error. */
KIV_DECLARE(kiv_status_t) kiv_gid_get(kiv_gid_t *groupid, const char *groupname, kiv_pool_t *p);

/** The account name of a group's SID, in pool. Groups, aliases and
 * well-known groups are accepted; KIV_EINVAL for a null SID or a SID of
 * another kind (a user), otherwise the system's error. */
KIV_DECLARE(kiv_status_t) kiv_gid_name_get(char **groupname, kiv_gid_t groupid, kiv_pool_t *p);

/** KIV_SUCCESS when the two SIDs are equal, KIV_EMISMATCH when they differ,
 * KIV_EINVAL when either is null or not a valid SID. */
KIV_DECLARE(kiv_status_t) kiv_gid_compare(kiv_gid_t left, kiv_gid_t right);

#ifdef __cplusplus
}
#endif

#endif /* KIV_USER_H */
