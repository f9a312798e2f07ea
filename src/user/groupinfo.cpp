// Groups: accounts by name and by SID, and comparison.
#include "kiv_user.h"
#include "user/user_internal.h"

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_gid_get(kiv_gid_t *groupid, const char *groupname, kiv_pool_t *p) {
    PSID sid = nullptr;
    const kiv_status_t rv = kiv::account_sid_get(&sid, groupname, p);
    // On failure *groupid is left untouched, so check the status first.
    if (rv == KIV_SUCCESS) {
        *groupid = sid;
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_gid_name_get(char **groupname, kiv_gid_t groupid, kiv_pool_t *p) {
    // The true admits group SIDs besides aliases and well-known groups; a user's SID gives
    // KIV_EINVAL.
    return kiv::account_name_get(groupname, groupid, true, p);
}

KIV_DECLARE(kiv_status_t) kiv_gid_compare(kiv_gid_t left, kiv_gid_t right) {
    // Null or invalid SIDs give KIV_EINVAL, different ones KIV_EMISMATCH.
    return kiv::sid_compare(left, right);
}

}  // extern "C"
