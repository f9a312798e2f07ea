/** @file
 * kiv: escaping and unescaping of text for shells, URLs, form data, markup,
 * diagnostic output and hexadecimal dumps.
 *
 * Every transformation comes in two forms:
 *
 * - The buffer form writes into a caller's buffer, or only measures when the
 *   destination is null. The source count slen is a signed count: -1 means
 *   "up to the terminating NUL"; processing stops at a NUL or when the count
 *   runs out, whichever comes first, and never reads past either. The
 *   destination must hold the measured length and is always NUL-terminated
 *   (except by kiv_unescape_hex, which produces raw bytes). The length
 *   out-parameter (may be null) receives the bytes the result needs,
 *   terminator included. The status is KIV_SUCCESS when at least one
 *   character was transformed and KIV_NOTFOUND when nothing needed changing
 *   (the length is reported either way); KIV_ENOMEM when the result would be
 *   longer than a kiv_size_t can count (nothing is reported then). A null
 *   source gives KIV_NOTFOUND and the length of an empty string.
 *
 * - The pool form measures, and only when something changes allocates the
 *   result in the pool and writes it; otherwise it returns the input pointer
 *   itself, so callers can compare the result with the input to learn whether
 *   anything changed. When the result would not fit in a kiv_size_t, or the
 *   pool cannot allocate it, the pool's abort function has been called with
 *   KIV_ENOMEM and the result is null.
 */
#ifndef KIV_ESCAPE_H
#define KIV_ESCAPE_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @{ */
/** Escapes str for use as one word of a POSIX shell command line (sh, bash,
 * dash; not cmd.exe, not CommandLineToArgvW): each of the characters
 * " $ % & ' ( ) * ; < > ? [ \ ] ^ ` { | } ~ # space and tab is preceded by a
 * backslash. A carriage return or line feed is not passed to the command at
 * all: each becomes an escaped space ("\ "), so the word is not split. */
KIV_DECLARE(kiv_status_t) kiv_escape_shell(char *escaped, const char *str, kiv_ssize_t slen, kiv_size_t *len);
KIV_DECLARE(const char *) kiv_pescape_shell(kiv_pool_t *pool, const char *str);
/** @} */

/** @{ */
/** Decodes %XY escapes (either case) of url; with plus non-zero, "+" becomes
 * a space. An escape that decodes to NUL or to a byte of forbid (may be
 * null) is written, but the result is KIV_BADCH; one that decodes to a byte
 * of reserved (may be null) is left as the three characters it was. A "%"
 * not followed by two hexadecimal digits within the source is copied, and
 * the result is KIV_EINVAL. KIV_EINVAL takes precedence over KIV_BADCH,
 * which takes precedence over KIV_NOTFOUND; the output and length are
 * complete in every case.
 * kiv_punescape_url returns the new string on KIV_SUCCESS, the input on
 * KIV_NOTFOUND and null on KIV_EINVAL or KIV_BADCH. */
KIV_DECLARE(kiv_status_t)
kiv_unescape_url(char *escaped, const char *url, kiv_ssize_t slen, const char *forbid, const char *reserved,
                 int plus, kiv_size_t *len);
KIV_DECLARE(const char *)
kiv_punescape_url(kiv_pool_t *pool, const char *url, const char *forbid, const char *reserved, int plus);
/** @} */

/** @{ */
/** Escapes one segment of a URL path as %xy (lower-case digits): control
 * characters, space, bytes 0x7F-0xFF and " # % / ; < > ? [ \ ] ^ ` { | }. */
KIV_DECLARE(kiv_status_t)
kiv_escape_path_segment(char *escaped, const char *str, kiv_ssize_t slen, kiv_size_t *len);
KIV_DECLARE(const char *) kiv_pescape_path_segment(kiv_pool_t *pool, const char *str);
/** @} */

/** @{ */
/** Escapes a URL path as kiv_escape_path_segment does, but leaves "/" alone.
 * Unless partial is non-zero, a path whose first ":" comes before its first
 * "/" (or that has no "/") is prefixed with "./", so that the part before the
 * colon cannot be taken for a scheme or a drive. */
KIV_DECLARE(kiv_status_t)
kiv_escape_path(char *escaped, const char *path, kiv_ssize_t slen, int partial, kiv_size_t *len);
KIV_DECLARE(const char *) kiv_pescape_path(kiv_pool_t *pool, const char *path, int partial);
/** @} */

/** @{ */
/** Form-urlencoding: a space becomes "+"; control characters, bytes from
 * 0x7B up and ! " # $ % & ' ( ) + , / : ; < = > ? @ [ \ ] ^ ` become %xy. */
KIV_DECLARE(kiv_status_t)
kiv_escape_urlencoded(char *escaped, const char *str, kiv_ssize_t slen, kiv_size_t *len);
KIV_DECLARE(const char *) kiv_pescape_urlencoded(kiv_pool_t *pool, const char *str);
/** @} */

/** @{ */
/** Markup escaping: " & < > become \&quot; \&amp; \&lt; \&gt; (the apostrophe
 * is left alone). With toasc non-zero, every byte from 128 to 255 becomes
 * "&#" and its value in three decimal digits and ";". */
KIV_DECLARE(kiv_status_t)
kiv_escape_entity(char *escaped, const char *str, kiv_ssize_t slen, int toasc, kiv_size_t *len);
KIV_DECLARE(const char *) kiv_pescape_entity(kiv_pool_t *pool, const char *str, int toasc);
/** @} */

/** @{ */
/** Decodes entities: \&lt; \&gt; \&amp; \&quot; and the HTML 4 names of the
 * Latin-1 letters (\&eacute;, \&Auml;, \&szlig;, ... as Latin-1 bytes), and
 * decimal character references \&\#N; with N 9, 10, 32-126 or 161-255. Other
 * numeric references (\&#0;, \&#13;, \&\#x41;, \&#300;) are dropped; unknown
 * names and an "&" without a ";" after it stay as they are. */
KIV_DECLARE(kiv_status_t)
kiv_unescape_entity(char *unescaped, const char *str, kiv_ssize_t slen, kiv_size_t *len);
KIV_DECLARE(const char *) kiv_punescape_entity(kiv_pool_t *pool, const char *str);
/** @} */

/** @{ */
/** Escapes for an echoed diagnostic: bell, backspace, tab, line feed,
 * vertical tab, form feed and carriage return become `\a` `\b` `\t` `\n` `\v` `\f` `\r`,
 * a backslash becomes two, other control characters and bytes 0x7F-0xFF
 * become `\xhh`; a double quote becomes `\"` only when quote is non-zero. */
KIV_DECLARE(kiv_status_t)
kiv_escape_echo(char *escaped, const char *str, kiv_ssize_t slen, int quote, kiv_size_t *len);
KIV_DECLARE(const char *) kiv_pescape_echo(kiv_pool_t *pool, const char *str, int quote);
/** @} */

/** @{ */
/** Writes the srclen bytes of src as lower-case hexadecimal pairs, with ":"
 * between bytes when colon is non-zero, and a NUL. The length is srclen * 3
 * with colons (srclen > 0), else srclen * 2 + 1. KIV_SUCCESS for any
 * non-null src, even with srclen 0; measuring does not read src. */
KIV_DECLARE(kiv_status_t)
kiv_escape_hex(char *dest, const void *src, kiv_size_t srclen, int colon, kiv_size_t *len);
KIV_DECLARE(const char *) kiv_pescape_hex(kiv_pool_t *pool, const void *src, kiv_size_t srclen, int colon);
/** @} */

/** @{ */
/** Decodes hexadecimal pairs (either case) into raw bytes, no terminator; the
 * length is the number of bytes. With colon non-zero, any number of ":" may
 * stand between pairs. Any other character, or a ":" inside a pair, stops at
 * once with KIV_BADCH (the length is then not set). A lone final digit is
 * accepted and produces nothing. A null str gives KIV_NOTFOUND and length 0.
 * kiv_punescape_hex returns the bytes in pool and their count through len
 * on success, and null (len untouched) on any other status. */
KIV_DECLARE(kiv_status_t)
kiv_unescape_hex(void *dest, const char *str, kiv_ssize_t slen, int colon, kiv_size_t *len);
KIV_DECLARE(const void *) kiv_punescape_hex(kiv_pool_t *pool, const char *str, int colon, kiv_size_t *len);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KIV_ESCAPE_H */
