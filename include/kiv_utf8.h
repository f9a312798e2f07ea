/** @file
 * kiv: conversion between UTF-8 and UCS-2 (UTF-16 code units), the forms of
 * text at the library's interface and at the wide system calls. */
#ifndef KIV_UTF8_H
#define KIV_UTF8_H

#include "kiv_errno.h"
#include "kiv_general.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Both converters work one whole character at a time while input and room
 * are left, decrementing *inbytes / *inwords by the units consumed and
 * *outwords / *outbytes by the units written. They never add a terminator:
 * a NUL is converted like any other character, so a caller that wants a
 * terminated result counts the input's NUL in.
 *
 * KIV_SUCCESS: the input or the room is used up, or the next character does
 * not fit in the room left; compare the counts with zero to tell these apart.
 * KIV_EINVAL: the input is malformed at the current character.
 * KIV_INCOMPLETE: the input ends in the middle of a character.
 * On either error the counts cover exactly the characters converted before
 * the bad one. */

/** UTF-8 to UCS-2. Rejects stray continuation bytes, lead bytes 0xF8 to 0xFF,
 * overlong forms, surrogate code points written directly (0xED 0xA0..0xBF)
 * and values above U+10FFFF. A character above U+FFFF becomes a surrogate
 * pair and needs two words of room. */
KIV_DECLARE(kiv_status_t)
kiv_conv_utf8_to_ucs2(const char *in, kiv_size_t *inbytes, kiv_uint16_t *out, kiv_size_t *outwords);

/** UCS-2 to UTF-8. A high surrogate must be followed by a low one (a pair
 * becomes one 4-byte sequence); a low surrogate on its own is KIV_EINVAL, a
 * high surrogate as the last word KIV_INCOMPLETE. */
KIV_DECLARE(kiv_status_t)
kiv_conv_ucs2_to_utf8(const kiv_uint16_t *in, kiv_size_t *inwords, char *out, kiv_size_t *outbytes);

#ifdef __cplusplus
}
#endif

#endif /* KIV_UTF8_H */
