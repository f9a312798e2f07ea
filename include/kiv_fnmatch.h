/** @file
 * kiv: shell-style file-name patterns ("*", "?", bracket expressions and
 * backslash escapes). */
#ifndef KIV_FNMATCH_H
#define KIV_FNMATCH_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"
#include "kiv_tables.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Flags of kiv_fnmatch, combined by or. */
#define KIV_FNM_NOESCAPE 0x01   /* backslash is an ordinary character */
#define KIV_FNM_PATHNAME 0x02   /* "/" separates segments and is matched only by "/" */
#define KIV_FNM_PERIOD 0x04     /* a leading "." of a segment needs a literal "." */
#define KIV_FNM_CASE_BLIND 0x08 /* letters match regardless of case */

/** Result of kiv_fnmatch when the string does not match. */
#define KIV_FNM_NOMATCH 1

/** Matches the NUL-terminated string against the pattern; returns 0 for a
 * match, KIV_FNM_NOMATCH otherwise. "*" matches any run of characters, "?"
 * any one character, "[...]" one character of a set ("!" or "^" first
 * negates, "a-z" is a range of signed byte values, "]" right after the
 * opening is a member); a bracket expression that is not closed (or, with
 * KIV_FNM_PATHNAME, contains "/") is the literal character "[". Unless
 * KIV_FNM_NOESCAPE, a backslash makes the next character literal; a
 * backslash at the very end of the pattern is itself literal. With
 * KIV_FNM_PATHNAME no wildcard matches "/"; with KIV_FNM_PERIOD a "." at the
 * start of the string (of each segment, with KIV_FNM_PATHNAME) must be
 * matched by a literal "." in the pattern. Matching allocates nothing, does
 * not recurse, and backtracks only from the most recent "*" of a segment.
 * Patterns count bytes, not characters: "?" is one byte, so it does not
 * match a UTF-8 character of two or more bytes. */
KIV_DECLARE(int) kiv_fnmatch(const char *pattern, const char *string, int flags);

/** 1 when the pattern contains wildcard syntax ("*", "?", or a "]" after a
 * "["), else 0. A backslash hides the character after it. */
KIV_DECLARE(int) kiv_fnmatch_test(const char *pattern);

/** Lists the names in one directory that match a pattern: the pattern is
 * split at its last '/' (or, without one, its last '\\') into the directory
 * and the name pattern ("." when there is no separator; "/" itself for
 * "/x*", "c:/" for "c:/x*"). Stores a new array (element size one string
 * pointer) of pool copies of the names that kiv_fnmatch matches with flags
 * 0, "." and ".." included when they match. When the directory cannot be
 * opened its status is returned and *result is the empty array. */
KIV_DECLARE(kiv_status_t) kiv_match_glob(const char *pattern, kiv_array_header_t **result, kiv_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif /* KIV_FNMATCH_H */
