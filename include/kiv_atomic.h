/** @file
 * kiv: lock-free operations on aligned 32-bit words and on pointers. Each is
 * one interlocked processor operation with a full memory barrier; none needs
 * any set-up. Every address passed must be 32-bit aligned. Arithmetic wraps
 * modulo 2^32. */
#ifndef KIV_ATOMIC_H
#define KIV_ATOMIC_H

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Does nothing on this platform and returns KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_atomic_init(kiv_pool_t *pool);

/** The word's value (a plain aligned read). */
KIV_DECLARE(kiv_uint32_t) kiv_atomic_read32(volatile kiv_uint32_t *mem);
/** Stores val. */
KIV_DECLARE(void) kiv_atomic_set32(volatile kiv_uint32_t *mem, kiv_uint32_t val);
/** Adds val and returns the value before. */
KIV_DECLARE(kiv_uint32_t) kiv_atomic_add32(volatile kiv_uint32_t *mem, kiv_uint32_t val);
/** Subtracts val. */
KIV_DECLARE(void) kiv_atomic_sub32(volatile kiv_uint32_t *mem, kiv_uint32_t val);
/** Adds 1 and returns the value before. */
KIV_DECLARE(kiv_uint32_t) kiv_atomic_inc32(volatile kiv_uint32_t *mem);
/** Subtracts 1 and returns the value after: 0 exactly when the word reached
 * 0, 4294967295 when it was 0 before. */
KIV_DECLARE(kiv_uint32_t) kiv_atomic_dec32(volatile kiv_uint32_t *mem);
/** Stores with if the word equals cmp; returns the value before either way. */
KIV_DECLARE(kiv_uint32_t) kiv_atomic_cas32(volatile kiv_uint32_t *mem, kiv_uint32_t with, kiv_uint32_t cmp);
/** Stores val and returns the value before. */
KIV_DECLARE(kiv_uint32_t) kiv_atomic_xchg32(volatile kiv_uint32_t *mem, kiv_uint32_t val);
/** Stores with if the pointer equals cmp; returns the pointer before. */
KIV_DECLARE(void *) kiv_atomic_casptr(volatile void **mem, void *with, const void *cmp);
/** Stores with and returns the pointer before. */
KIV_DECLARE(void *) kiv_atomic_xchgptr(volatile void **mem, void *with);

#ifdef __cplusplus
}
#endif

#endif /* KIV_ATOMIC_H */
