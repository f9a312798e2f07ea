/** @file
 * kiv: the process environment, read and changed in UTF-8 through the
 * system's wide environment. The C run-time's own copy (getenv) is neither
 * read nor updated. */
#ifndef KIV_ENV_H
#define KIV_ENV_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Variable names are limited to 258 UCS-2 units (259 with the terminator);
 * a longer name gives KIV_ENAMETOOLONG, a name that is not UTF-8 KIV_EINVAL
 * (or KIV_ENAMETOOLONG when it ends inside a character). */

/** Stores the value of envvar, in UTF-8 and allocated in pool, in *value.
 * KIV_ENOENT when the variable does not exist; "" when it is set to the
 * empty string; KIV_EINVAL when the value holds unpaired surrogates. On
 * failure *value is not changed. */
KIV_DECLARE(kiv_status_t) kiv_env_get(char **value, const char *envvar, kiv_pool_t *pool);

/** Sets envvar to value (both UTF-8); the wide copy of the value is taken from
 * pool. KIV_EINVAL for a null argument or text that is not UTF-8; a system
 * refusal gives the folded Windows error. */
KIV_DECLARE(kiv_status_t) kiv_env_set(const char *envvar, const char *value, kiv_pool_t *pool);

/** Removes envvar from the environment; pool is not used. A system refusal
 * gives the folded Windows error. */
KIV_DECLARE(kiv_status_t) kiv_env_delete(const char *envvar, kiv_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif /* KIV_ENV_H */
