/* kiv: dynamic loading. Loads a library (a DLL) by path, looks up its
 * exported symbols and unloads it again; the loaded library lives until
 * kiv_dso_unload or until the handle's pool is cleared or destroyed. */
#ifndef KIV_DSO_H
#define KIV_DSO_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kiv_dso_handle_t kiv_dso_handle_t;

/* The address of a symbol: a function or a data item. */
typedef void *kiv_dso_handle_sym_t;

/** Loads the library at path (UTF-8) and stores a new handle from pool in
 * *res_handle, also when the load fails, so that kiv_dso_error can say why.
 * The system's message boxes for missing media or libraries are held back
 * during the load, for the calling thread only (the process's error mode is
 * left alone where the system has a mode per thread). A relative path is
 * searched for the system's usual way; for an absolute path ("X:\..." or
 * "\\server\share\...") whose first load fails, a second load searches the
 * library's own directory first for the libraries it depends on. The pool's
 * cleanup unloads it. Returns KIV_SUCCESS, KIV_EINVAL or KIV_ENAMETOOLONG
 * for a path that cannot be converted, or the system's error of the last
 * attempt (e.g. KIV_FROM_OS_ERROR(ERROR_MOD_NOT_FOUND)); KIV_ENOMEM, with
 * the module unloaded again, when the pool has no room for its cleanup. */
KIV_DECLARE(kiv_status_t) kiv_dso_load(kiv_dso_handle_t **res_handle, const char *path, kiv_pool_t *pool);

/** Unloads the library now and removes the pool cleanup, whatever the
 * outcome. KIV_SUCCESS also for a handle without a library (a failed load,
 * a second unload); the system's error when the unload fails, the library
 * then stays with the handle. */
KIV_DECLARE(kiv_status_t) kiv_dso_unload(kiv_dso_handle_t *handle);

/** Stores the address of the exported symbol symname of the handle's library
 * in *ressym. On failure *ressym is null and the status is the system's
 * error, KIV_FROM_OS_ERROR(ERROR_PROC_NOT_FOUND) for a missing name (also
 * when the system gives no reason), or KIV_EINVAL for a handle that has no
 * library (a failed load, or unloaded): the lookup never falls back on the
 * program itself. */
KIV_DECLARE(kiv_status_t)
kiv_dso_sym(kiv_dso_handle_sym_t *ressym, kiv_dso_handle_t *handle, const char *symname);

/** Writes the text of the status of the handle's load (see kiv_strerror)
 * into buf, at most bufsize bytes with the terminator, and returns buf. */
KIV_DECLARE(const char *) kiv_dso_error(kiv_dso_handle_t *dso, char *buf, kiv_size_t bufsize);

/* The native forms (kiv_os_dso_handle_get, kiv_os_dso_handle_put) are
 * declared in kiv_win32.h. */

#ifdef __cplusplus
}
#endif

#endif /* KIV_DSO_H */
