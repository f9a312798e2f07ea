/** @file
 * kiv: string helpers. Copies and joins into pool memory, bounded copies into
 * caller buffers, number conversions, size texts and tokenisers. Results
 * allocated "in pool" live until the pool is cleared or destroyed. When the
 * pool cannot supply memory, or a requested size does not fit in kiv_size_t,
 * the pool's abort function is called with KIV_ENOMEM and the function
 * returns null, writing nothing. */
#ifndef KIV_STRINGS_H
#define KIV_STRINGS_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Copy of the NUL-terminated s in pool; null when s is null. */
KIV_DECLARE(char *) kiv_pstrdup(kiv_pool_t *pool, const char *s);
/** Copy of at most n bytes of s (stopping at the first NUL among them), always
 * NUL-terminated; null when s is null. s need not be terminated when it
 * holds n bytes or more. */
KIV_DECLARE(char *) kiv_pstrndup(kiv_pool_t *pool, const char *s, kiv_size_t n);
/** Exactly n bytes of s, embedded NULs included, plus a NUL; null when s is null. */
KIV_DECLARE(char *) kiv_pstrmemdup(kiv_pool_t *pool, const char *s, kiv_size_t n);
/** Exactly n bytes of m, no terminator; null when m is null. */
KIV_DECLARE(void *) kiv_pmemdup(kiv_pool_t *pool, const void *m, kiv_size_t n);

/** The strings up to the first null argument, joined in pool; "" for none.
 * The list must end with a null pointer of pointer size, (char *)NULL. */
KIV_DECLARE_NONSTD(char *) kiv_pstrcat(kiv_pool_t *pool, ...);
/** The nvec elements of vec joined and NUL-terminated in pool (an element of
 * length 0 may have a null base); the length, terminator excluded, goes to
 * *nbytes when nbytes is not null, 0 when the result is null. */
KIV_DECLARE(char *)
kiv_pstrcatv(kiv_pool_t *pool, const kiv_iovec_t *vec, kiv_size_t nvec, kiv_size_t *nbytes);

/** The integer at the start of nptr, after white space (the C run-time's
 * isspace), an optional "+" or "-" and, for base 0 or 16, an optional "0x" or
 * "0X" (which makes base 16). Base 0 is otherwise 8 for a leading "0" and 10
 * for anything else. Digits are 0-9 then letters of either case, each below
 * base. errno is set to 0 on success; ERANGE on overflow, with the result
 * clamped to the most negative or most positive value by the sign and every
 * digit consumed; EINVAL with a result of 0 when there is no digit (a "0x"
 * with no hex digit after it counts as none) or base is not 0 or 2..36.
 * *endptr, when endptr is not null, gets the first character after the
 * digits, or nptr itself when there were none. */
KIV_DECLARE(kiv_int64_t) kiv_strtoi64(const char *nptr, char **endptr, int base);
/** kiv_strtoi64(s, NULL, 10). */
KIV_DECLARE(kiv_int64_t) kiv_atoi64(const char *s);
/** Stores kiv_strtoi64(nptr, endptr, base) in *offset; returns the errno it
 * set (which stays set), folded as a Windows error number: KIV_SUCCESS,
 * KIV_FROM_OS_ERROR(EINVAL) or KIV_FROM_OS_ERROR(ERANGE). */
KIV_DECLARE(kiv_status_t) kiv_strtoff(kiv_off_t *offset, const char *nptr, char **endptr, int base);

/** @{ */
/** Decimal texts in pool, "-" first for a negative value: the buffer holds
 * the longest value of the type (14 bytes for int and long, 26 for
 * kiv_off_t). */
KIV_DECLARE(char *) kiv_itoa(kiv_pool_t *pool, int n);
KIV_DECLARE(char *) kiv_ltoa(kiv_pool_t *pool, long n);
KIV_DECLARE(char *) kiv_off_t_toa(kiv_pool_t *pool, kiv_off_t n);
/** @} */

/** Writes a four-character size text ("972 ", "1.5K", " 10M", "  - " for a
 * negative size) and its NUL into buf, which must hold 5 bytes; returns buf. */
KIV_DECLARE(char *) kiv_strfsize(kiv_off_t size, char *buf);

/** Copies src into dst, at most dst_size - 1 characters, NUL-terminated when
 * dst_size > 0; returns a pointer to the NUL written (dst itself when
 * dst_size is 0). A null src copies as "". */
KIV_DECLARE(char *) kiv_cpystrn(char *dst, const char *src, kiv_size_t dst_size);
/** Copies src to dest without the characters for which the C run-time's
 * isspace is true (dest may equal src); returns a pointer to the NUL in
 * dest. */
KIV_DECLARE(char *) kiv_collapse_spaces(char *dest, const char *src);
/** The last component of path: what follows the last '/' or '\\' (or, when
 * there is neither, the last ':'); the whole path when there is none. */
KIV_DECLARE(const char *) kiv_filepath_name_get(const char *pathname);

/** Splits a command line into a null-terminated argument vector in pool.
 * Spaces and tabs separate arguments. An argument that starts with a double
 * or single quote runs to the next such quote (or the end of the text);
 * quotes inside an unquoted argument are ordinary. A backslash before a
 * blank or a quote keeps that character from ending the argument. Then every
 * backslash is removed except one right after a removed one: two backslashes
 * leave one, and `x\y` becomes `xy`. An empty text gives a vector holding only
 * null. Always KIV_SUCCESS; when memory runs short the abort function has
 * been called and *argv_out is null. */
KIV_DECLARE(kiv_status_t) kiv_tokenize_to_argv(const char *arg_str, char ***argv_out, kiv_pool_t *pool);
/** Re-entrant strtok: the next token of str (null: continue from *last)
 * delimited by the characters of sep, or null when none is left. The
 * separator after the token is overwritten with a NUL and *last points past
 * it (or at the end of the text); when null is returned *last is unchanged. */
KIV_DECLARE(char *) kiv_strtok(char *str, const char *sep, char **last);

#ifdef __cplusplus
}
#endif

#endif /* KIV_STRINGS_H */
