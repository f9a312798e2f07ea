/** @file
 * kiv: reading a password from the console. */
#ifndef KIV_PASSWORD_H
#define KIV_PASSWORD_H

#include "kiv_errno.h"
#include "kiv_general.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Writes prompt to standard error and reads a password of at most 127
 * characters from the console itself (not from standard input, so it works
 * with standard input redirected), echoing "*" for each character. Backspace,
 * Delete and the left arrow erase the last character, Escape starts over on
 * a new line with the prompt shown again, Enter ends the input; a key that
 * cannot be taken rings the bell. Ctrl-C writes "^C" and ends the process
 * with exit status -1.
 *
 * The password is copied into pwbuf of *bufsize bytes (*bufsize is only
 * read): KIV_SUCCESS when it fitted; KIV_ENAMETOOLONG when it had *bufsize
 * characters or more, after a truncated, NUL-terminated copy was made;
 * KIV_EINVAL, with pwbuf untouched, when the input ended (no console, or
 * Ctrl-Z) before Enter, or when bufsize is null or pwbuf is null with a
 * non-zero size. The library's own copy of what was typed is erased before
 * the function returns. Only one thread may prompt at a time. */
KIV_DECLARE(kiv_status_t) kiv_password_get(const char *prompt, char *pwbuf, kiv_size_t *bufsize);

#ifdef __cplusplus
}
#endif

#endif /* KIV_PASSWORD_H */
