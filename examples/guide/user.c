/* Users and groups: who runs this process, their primary group and home
 * directory, and a lookup by name. */
#include <stdio.h>

#include "kiv.h"

int main(void) {
    kiv_pool_t *pool;
    kiv_uid_t uid, again;
    kiv_gid_t gid, none;
    char *user, *group, *home, text[128];
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    /* The SIDs are pool memory: they live as long as the pool. */
    kiv_status_t rv = kiv_uid_current(&uid, &gid, pool);
    if (rv == KIV_SUCCESS) {
        rv = kiv_uid_name_get(&user, uid, pool);
    }
    if (rv != KIV_SUCCESS) {
        fprintf(stderr, "current user: %s\n", kiv_strerror(rv, text, sizeof text));
        return 1;
    }
    printf("user: %s\n", user);
    rv = kiv_gid_name_get(&group, gid, pool);
    printf("primary group: %s\n", rv == KIV_SUCCESS ? group : kiv_strerror(rv, text, sizeof text));
    rv = kiv_uid_homepath_get(&home, user, pool);
    printf("home: %s\n", rv == KIV_SUCCESS ? home : kiv_strerror(rv, text, sizeof text));

    /* A name back to its SID; the group is not looked up (none stays null). */
    rv = kiv_uid_get(&again, &none, user, pool);
    printf("lookup by name: %s\n", rv != KIV_SUCCESS ? kiv_strerror(rv, text, sizeof text)
                                   : kiv_uid_compare(uid, again) == KIV_SUCCESS ? "the same SID"
                                                                                : "another SID");
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
