/* Calls that the compilers' format check must refuse, one per CASE (check.sh
 * builds each with -Werror=format and expects a failure, and again with
 * KIV_NO_FORMAT_CHECK, which must build). */
#include "kiv.h"

int formatcheck_bad(char *buf, kiv_size_t len, kiv_pool_t *pool, kiv_file_t *file);
int formatcheck_bad(char *buf, kiv_size_t len, kiv_pool_t *pool, kiv_file_t *file) {
    const long long big = 5000000000LL;
    int n = 0;
    (void)big;
    (void)pool;
    (void)file;
#if CASE == 1 /* a 64-bit value for "%d" */
    n = kiv_snprintf(buf, len, "%d next=%d", big, 42);
#elif CASE == 2 /* an int for "%lld" */
    n = kiv_snprintf(buf, len, "%lld", 42);
#elif CASE == 3 /* an int for "%s" */
    n = kiv_snprintf(buf, len, "%s", 42);
#elif CASE == 4 /* a missing argument */
    n = kiv_snprintf(buf, len, "%d %d", 1);
#elif CASE == 5 /* a double for "%zu" */
    n = kiv_snprintf(buf, len, "%zu", 1.5);
#elif CASE == 6 /* an int for a "%p" conversion */
    n = kiv_snprintf(buf, len, "%pI", 7);
#elif CASE == 7 /* the pool printer */
    n = kiv_psprintf(pool, "%s", 1.5) != NULL;
#elif CASE == 8 /* the file printer */
    n = kiv_file_printf(file, "%lld\n", "text");
#else
#error "no such CASE"
#endif
    return n;
}
