/* Tables (string keys, case-insensitive, several values per key) and hash
 * tables (any bytes as keys). */
#include <stdio.h>
#include <string.h>

#include "kiv.h"

int main(void) {
    kiv_pool_t *pool;
    if (kiv_initialize() != KIV_SUCCESS || kiv_pool_create(&pool, NULL) != KIV_SUCCESS) {
        return 1;
    }
    kiv_table_t *headers = kiv_table_make(pool, 8);
    kiv_table_set(headers, "Content-Type", "text/plain"); /* copies both */
    kiv_table_add(headers, "Accept", "a");
    kiv_table_add(headers, "accept", "b");
    printf("type=%s accept=%s\n", kiv_table_get(headers, "content-type"), kiv_table_get(headers, "ACCEPT"));

    kiv_hash_t *ids = kiv_hash_make(pool);
    static int one = 1, two = 2;
    kiv_hash_set(ids, "one", KIV_HASH_KEY_STRING, &one); /* stores the pointers */
    kiv_hash_set(ids, "two", KIV_HASH_KEY_STRING, &two);
    for (kiv_hash_index_t *hi = kiv_hash_first(pool, ids); hi != NULL; hi = kiv_hash_next(hi)) {
        printf("%s -> %d\n", (const char *)kiv_hash_this_key(hi), *(int *)kiv_hash_this_val(hi));
    }
    kiv_pool_destroy(pool);
    kiv_terminate();
    return 0;
}
