// Gather lists for sendfile: pure logic, built natively too.
#pragma once

#include "kiv_errno.h"
#include "kiv_general.h"

namespace kiv {

// Puts a gather list into one piece for TransmitFile: one element as it is
// (no copy, however long), several copied one after another into buf.
// KIV_INCOMPLETE (and *len 0) when they do not fit into bufsize bytes,
// including totals that would wrap around.
kiv_status_t collapse_iovec(char **out, kiv_size_t *len, const kiv_iovec_t *vec, kiv_int32_t count, char *buf,
                            kiv_size_t bufsize) noexcept;

// Whether collapse_iovec would put the list into bufsize bytes (one element
// always fits: it is passed as it is).
bool iovec_fits(const kiv_iovec_t *vec, kiv_int32_t count, kiv_size_t bufsize) noexcept;

// The bytes of all elements together.
kiv_uint64_t iovec_bytes(const kiv_iovec_t *vec, kiv_int32_t count) noexcept;

}  // namespace kiv
