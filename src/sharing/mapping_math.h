// The arithmetic of memory maps and shared-memory segments: where a view
// starts, how long it is, how large a segment's mapping must be, and which
// sizes an attaching process may believe. No system calls, so it also builds
// natively under the sanitizers; the callers supply the allocation
// granularity and the real size of a view.
#pragma once

#include "kiv_errno.h"
#include "kiv_general.h"

namespace kiv {

// The view a memory map needs for size bytes at file offset offset: views
// start on a multiple of the allocation granularity.
struct ViewLayout {
    kiv_off_t view_start;   // offset rounded down to the granularity
    kiv_off_t view_offset;  // offset - view_start
    kiv_size_t view_size;   // view_offset + size
};

// KIV_EINVAL for a size of 0, a negative offset, a granularity of 0, or a
// view longer than kiv_size_t can count (view_offset + size would wrap into
// a short view while the caller trusts size).
kiv_status_t mmap_view_layout(kiv_off_t offset, kiv_size_t size, kiv_uint32_t granularity,
                              ViewLayout *out) noexcept;

// Every segment starts with two 32-bit words: the size of the whole mapping
// and the size its creator asked for.
inline constexpr kiv_size_t kShmHeaderBytes = 8;

// The mapping of a segment of requested bytes: header included, rounded up
// to the granularity, granularity * ((requested + 7) / granularity + 1).
// KIV_EINVAL when that does not fit in 32 bits (the mapping's size is
// passed to the system as one 32-bit word) or the granularity is 0.
kiv_status_t shm_mapping_size(kiv_size_t requested, kiv_uint32_t granularity, kiv_size_t *map_size) noexcept;

// The sizes an attached segment reports. Any process that can open a
// segment can write its header, so the header's words are only believed as
// far as the view really reaches: map_size at most view_bytes, length at
// most view_bytes less the header. KIV_EINVAL for a view too short to hold
// the header.
struct ShmSizes {
    kiv_size_t map_size;
    kiv_size_t length;
};
kiv_status_t shm_sizes_from_header(kiv_uint32_t header_map_size, kiv_uint32_t header_length,
                                   kiv_size_t view_bytes, ShmSizes *out) noexcept;

}  // namespace kiv
