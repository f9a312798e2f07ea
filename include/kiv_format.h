/** @file
 * kiv: the library's own printf engine and the bounded printers built on it. */
#ifndef KIV_FORMAT_H
#define KIV_FORMAT_H

#include "kiv_general.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The engine's output window: characters are stored at cur_pos; end_pos is
 * the first position that may not be written. A null cur_pos selects
 * counting mode (nothing is stored, the flush function is never called). */
typedef struct kiv_vformatter_buff_t {
    char *cur_pos;
    char *end_pos;
} kiv_vformatter_buff_t;

/** Formats fmt with ap into the window c and returns the number of
 * characters produced (stored, or counted in counting mode); no NUL is
 * written, and on return c->cur_pos is just past the last character stored.
 * When a character is due and the window is full, flush_func(c) is called
 * with cur_pos at the full position: 0 means go on (the function may empty
 * or move the window, but must leave room for at least one character, which
 * is stored without a further check); non-zero stops the engine, which
 * returns -1 at once, leaving cur_pos at the full position. The flush
 * function is never called at the end: characters left in the window are
 * the caller's to finish. Nothing is allocated. A text longer than INT_MAX
 * characters also gives -1 (after storing what the window took).
 *
 * Conversions: d i u o x X c s f e E g G n % with flags "-+# 0", width and
 * precision (also "*"), and the size prefixes of C99 and of the library:
 * "hh" (char), "h" (short), "l" (long, 32 bits here), "ll", "j", "I64" and
 * "q" (64 bits), "z" and "I" (size_t), "t" (ptrdiff_t), "I32" (32 bits);
 * an "I" followed by another digit is no prefix. The compilers check the
 * arguments of the formatting functions (KIV_PRINTF_FORMAT). Floating
 * point uses the library's own digit generator (at most 78 digits) and its
 * own "g" style (".5", "1.e+5").
 * Unrecognised conversions print "%" and the character.
 * After "%p": "p" pointer in hex, "A" in_addr*, "T"/"t" thread handle* in
 * decimal/hex, "m" kiv_status_t* as its text, "B" kiv_uint32_t*, "F"
 * kiv_off_t*, "S" kiv_size_t* as size texts, "I" kiv_sockaddr_t* as its
 * address and port ("127.0.0.1:8080", "[::1]:8080"); every letter
 * consumes one pointer argument. */
KIV_DECLARE(int)
kiv_vformatter(int (*flush_func)(kiv_vformatter_buff_t *b), kiv_vformatter_buff_t *c, const char *fmt,
               va_list ap) KIV_PRINTF_FORMAT(3, 0);

/** @{ */
/** Formats into buf, storing at most len - 1 characters and always a NUL
 * when len is not 0. Returns the number of characters stored, so a
 * truncated text and an exact fit both give len - 1; with len 0 nothing is
 * stored (buf may be null) and the full length of the output is returned,
 * which sizes a buffer. Returns -1 when that length, or the number of
 * characters stored, does not fit an int; the buffer is then still filled
 * as far as it goes and terminated. */
KIV_DECLARE_NONSTD(int)
kiv_snprintf(char *buf, kiv_size_t len, const char *format, ...) KIV_PRINTF_FORMAT(3, 4);
KIV_DECLARE(int)
kiv_vsnprintf(char *buf, kiv_size_t len, const char *format, va_list ap) KIV_PRINTF_FORMAT(3, 0);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KIV_FORMAT_H */

/* Pool-backed formatted strings. */
#ifndef KIV_FORMAT_POOL_H
#define KIV_FORMAT_POOL_H

#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @{ */
/** Formats with kiv_vformatter straight into the pool's free space and
 * returns the NUL-terminated text, which lives in pool. A text that outgrows
 * the active node is moved to a bigger place as it grows, never formatted
 * twice. Null when memory runs out, after the pool's abort function has been
 * called with KIV_ENOMEM. */
KIV_DECLARE_NONSTD(char *) kiv_psprintf(kiv_pool_t *pool, const char *fmt, ...) KIV_PRINTF_FORMAT(2, 3);
KIV_DECLARE(char *) kiv_pvsprintf(kiv_pool_t *pool, const char *fmt, va_list ap) KIV_PRINTF_FORMAT(2, 0);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KIV_FORMAT_POOL_H */
