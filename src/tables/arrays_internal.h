// Array helpers shared by arrays and tables. Every helper that takes storage
// reports failure only after the pool's abort function has been told.
#pragma once

#include "kiv_tables.h"

namespace kiv {

// Fills res with fresh storage for nelts elements (1 when nelts <= 0), zero
// filled when clear is set, none in use. False when the size is out of the
// signed 32-bit range or the pool has no memory; res is then untouched.
bool make_array_core(kiv_array_header_t *res, kiv_pool_t *pool, int nelts, int elt_size, bool clear) noexcept;

// res shares arr's storage, with a capacity of arr's element count so that
// res's first growth moves it to storage of its own. res's pool is unchanged.
void copy_array_hdr_core(kiv_array_header_t *res, const kiv_array_header_t *arr) noexcept;

// kiv_array_cat that says whether src's elements were appended.
bool array_cat(kiv_array_header_t *dst, const kiv_array_header_t *src) noexcept;

// kiv_array_push without zero-filling grown storage: tables overwrite every
// entry they push.
void *kiv_array_push_noclear(kiv_array_header_t *arr) noexcept;

}  // namespace kiv
