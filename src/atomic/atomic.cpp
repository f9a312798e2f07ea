// Atomic operations: each maps onto one interlocked call. The interlocked
// functions work on signed LONGs; two's-complement wrap-around makes the
// unsigned results the caller expects come out of the same bits.
#include "internal/win.h"
#include "kiv_atomic.h"

static_assert(sizeof(LONG) == sizeof(kiv_uint32_t));

namespace {

volatile LONG *as_long(volatile kiv_uint32_t *mem) noexcept {
    return reinterpret_cast<volatile LONG *>(mem);
}

LONG as_signed(kiv_uint32_t v) noexcept {
    return static_cast<LONG>(v);
}

kiv_uint32_t as_unsigned(LONG v) noexcept {
    return static_cast<kiv_uint32_t>(v);
}

// The interface takes the slot as `volatile void **` (a pointer to a pointer
// to volatile data); the interlocked calls want the slot itself volatile.
void *volatile *as_slot(volatile void **mem) noexcept {
    return reinterpret_cast<void *volatile *>(const_cast<void **>(mem));
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_atomic_init(kiv_pool_t *) {
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_uint32_t) kiv_atomic_read32(volatile kiv_uint32_t *mem) {
    return *mem;
}

KIV_DECLARE(void) kiv_atomic_set32(volatile kiv_uint32_t *mem, kiv_uint32_t val) {
    InterlockedExchange(as_long(mem), as_signed(val));
}

KIV_DECLARE(kiv_uint32_t) kiv_atomic_add32(volatile kiv_uint32_t *mem, kiv_uint32_t val) {
    return as_unsigned(InterlockedExchangeAdd(as_long(mem), as_signed(val)));
}

KIV_DECLARE(void) kiv_atomic_sub32(volatile kiv_uint32_t *mem, kiv_uint32_t val) {
    // Negating in unsigned arithmetic is defined for every val, 0x80000000
    // included, where a signed negation would overflow.
    InterlockedExchangeAdd(as_long(mem), as_signed(0u - val));
}

KIV_DECLARE(kiv_uint32_t) kiv_atomic_inc32(volatile kiv_uint32_t *mem) {
    return as_unsigned(InterlockedIncrement(as_long(mem))) - 1u;
}

KIV_DECLARE(kiv_uint32_t) kiv_atomic_dec32(volatile kiv_uint32_t *mem) {
    return as_unsigned(InterlockedDecrement(as_long(mem)));
}

KIV_DECLARE(kiv_uint32_t) kiv_atomic_cas32(volatile kiv_uint32_t *mem, kiv_uint32_t with, kiv_uint32_t cmp) {
    return as_unsigned(InterlockedCompareExchange(as_long(mem), as_signed(with), as_signed(cmp)));
}

KIV_DECLARE(kiv_uint32_t) kiv_atomic_xchg32(volatile kiv_uint32_t *mem, kiv_uint32_t val) {
    return as_unsigned(InterlockedExchange(as_long(mem), as_signed(val)));
}

KIV_DECLARE(void *) kiv_atomic_casptr(volatile void **mem, void *with, const void *cmp) {
    return InterlockedCompareExchangePointer(as_slot(mem), with, const_cast<void *>(cmp));
}

KIV_DECLARE(void *) kiv_atomic_xchgptr(volatile void **mem, void *with) {
    return InterlockedExchangePointer(as_slot(mem), with);
}

}  // extern "C"
