/** @file
 * kiv: natural-order string comparison, which orders "file2" before
 * "file10". */
#ifndef KIV_STRNATCMP_H
#define KIV_STRNATCMP_H

#include "kiv_general.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Compares a and b in natural order and returns -1, 0 or 1 as a orders
 * before, equal to or after b. White space (the C run-time's isspace) is
 * ignored wherever it occurs. Where both strings hold ASCII digits, the runs
 * are compared as whole numbers (the longer run is the larger), or, when
 * either run starts with "0", as decimal fractions (the first differing
 * digit decides, a run that ends first orders first): "x9" < "x10",
 * "1.010" < "1.02", "007" < "07". Other bytes compare as signed 8-bit
 * values, so bytes 0x80 to 0xFF order before ASCII. Both strings must be
 * NUL-terminated; the time taken is linear in their lengths. */
KIV_DECLARE(int) kiv_strnatcmp(const char *a, const char *b);

/** The same, with letters compared after the C run-time's toupper. */
KIV_DECLARE(int) kiv_strnatcasecmp(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif /* KIV_STRNATCMP_H */
