/* Built as C with warnings as errors into the dynamic-loading tests: a
 * caller's module handle, of the system's own type, goes into and out of the
 * library without a cast. */
#include "kiv.h"

kiv_status_t dso_handle_get_from_c(HMODULE *module, kiv_dso_handle_t *dso);
kiv_status_t dso_handle_put_from_c(kiv_dso_handle_t **dso, HMODULE module, kiv_pool_t *pool);

kiv_status_t dso_handle_get_from_c(HMODULE *module, kiv_dso_handle_t *dso) {
    return kiv_os_dso_handle_get(module, dso);
}

kiv_status_t dso_handle_put_from_c(kiv_dso_handle_t **dso, HMODULE module, kiv_pool_t *pool) {
    return kiv_os_dso_handle_put(dso, module, pool);
}
