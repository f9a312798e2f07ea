/* Calls that the compilers' format check must pass: the C99 size modifiers
 * and every "%p" conversion of the library, with each formatting function.
 * Built with -Wall -Wextra -Wformat=2 -Werror by check.sh; with -DPEDANTIC
 * also under -Wpedantic, where the "%p" arguments are void pointers. */
#include <stddef.h>
#include <stdint.h>

#include "kiv.h"

#ifdef PEDANTIC
/* ISO C wants a void pointer for "%p", so under -Wpedantic the typed pointers below need this cast
   to build. */
#define PTR(p) ((void *)(p))
#else
#define PTR(p) (p)
#endif

/* 3 is the position of format and 4 that of the first variable argument, so calls to this wrapper
   are checked like direct ones. */
static int through_va_list(char *buf, kiv_size_t len, const char *format, ...) KIV_PRINTF_FORMAT(3, 4);
static int through_va_list(char *buf, kiv_size_t len, const char *format, ...) {
    va_list ap;
    int n;
    va_start(ap, format);
    n = kiv_vsnprintf(buf, len, format, ap);
    va_end(ap);
    return n;
}

int formatcheck_good(char *buf, kiv_size_t len, kiv_pool_t *pool, kiv_file_t *file, kiv_sockaddr_t *sa,
                     kiv_status_t *status, kiv_uint32_t *bytes, kiv_off_t *offset, kiv_size_t *size,
                     kiv_os_thread_t *thread, void *in_addr);
int formatcheck_good(char *buf, kiv_size_t len, kiv_pool_t *pool, kiv_file_t *file, kiv_sockaddr_t *sa,
                     kiv_status_t *status, kiv_uint32_t *bytes, kiv_off_t *offset, kiv_size_t *size,
                     kiv_os_thread_t *thread, void *in_addr) {
    const long long big = 5000000000LL;
    int n = kiv_snprintf(buf, len, "%lld next=%d", big, 42);
    /* The casts matter because the check goes by argument type: "%zd" takes the signed counterpart
       of size_t, here ptrdiff_t. */
    n += kiv_snprintf(buf, len, "%llu %zu %zd %jd %ju %td %hhd %hhu %hd %hu %ld %lu", 1ULL, (size_t)2,
                      (ptrdiff_t)-3, (intmax_t)4, (uintmax_t)5, (ptrdiff_t)6, (signed char)7,
                      (unsigned char)8, (short)9, (unsigned short)10, 11L, 12UL);
    n += kiv_snprintf(buf, len, "%d %i %u %o %x %X %c %s %f %e %E %g %G %%", 1, 2, 3u, 4u, 5u, 6u, 'c', "s",
                      1.0, 2.0, 3.0, 4.0, 5.0);
    /* Each "*" takes an int of its own before the value: 4 is the width for 5, and 2 the precision
       that cuts "abc" to "ab". */
    n += kiv_snprintf(buf, len, "%-8s|%08.3f|%+d|% d|%#x|%*d|%.*s", "l", 1.5, 1, 2, 255u, 4, 5, 2, "abc");
    /* To the compiler the letter after "%p" is plain text, so it can't tell whether a pointer
       suits its letter. */
    n += kiv_snprintf(buf, len, "%pI %pA %pT %pt %pp %pm %pB %pF %pS", PTR(sa), PTR(in_addr), PTR(thread),
                      PTR(thread), PTR(pool), PTR(status), PTR(bytes), PTR(offset), PTR(size));
    n += kiv_snprintf(buf, len, "%-22pI|%22pA", PTR(sa), PTR(in_addr));
    n += through_va_list(buf, len, "%zu %lld", (size_t)1, big);
    /* This printer returns a pointer, so the comparison turns its result into 0 or 1 for the sum. */
    n += kiv_psprintf(pool, "%s=%jd %pm", "key", (intmax_t)1, PTR(status)) != NULL;
    n += kiv_file_printf(file, "%lld bytes %zu files %pB\n", big, (size_t)3, PTR(bytes));
    return n;
}
