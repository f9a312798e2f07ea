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

}  // namespace kiv
