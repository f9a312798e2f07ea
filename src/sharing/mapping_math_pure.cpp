// The arithmetic of memory maps and shared-memory segments (see
// mapping_math.h); computed in 64 bits and checked before anything is cut
// back to the 32-bit sizes of the interface.
#include "sharing/mapping_math.h"

#include <cstdint>

namespace kiv {

namespace {

// Sizes of views and mappings are 32-bit words on this platform; the native
// build keeps the same limit so that it checks the same arithmetic.
constexpr std::uint64_t kWordMax = 0xFFFFFFFFu;

}  // namespace

kiv_status_t mmap_view_layout(kiv_off_t offset, kiv_size_t size, kiv_uint32_t granularity,
                              ViewLayout *out) noexcept {
    if (size == 0 || offset < 0 || granularity == 0) {
        return KIV_EINVAL;
    }
    const kiv_off_t start = offset / granularity * granularity;
    const kiv_off_t within = offset - start;
    const std::uint64_t length = static_cast<std::uint64_t>(within) + size;
    if (length > kWordMax) {
        return KIV_EINVAL;
    }
    out->view_start = start;
    out->view_offset = within;
    out->view_size = static_cast<kiv_size_t>(length);
    return KIV_SUCCESS;
}

kiv_status_t shm_mapping_size(kiv_size_t requested, kiv_uint32_t granularity, kiv_size_t *map_size) noexcept {
    if (granularity == 0 || requested > kWordMax) {
        return KIV_EINVAL;
    }
    const std::uint64_t units =
        (static_cast<std::uint64_t>(requested) + kShmHeaderBytes - 1) / granularity + 1;
    const std::uint64_t bytes = units * granularity;
    if (bytes > kWordMax) {
        return KIV_EINVAL;
    }
    *map_size = static_cast<kiv_size_t>(bytes);
    return KIV_SUCCESS;
}

kiv_status_t shm_sizes_from_header(kiv_uint32_t header_map_size, kiv_uint32_t header_length,
                                   kiv_size_t view_bytes, ShmSizes *out) noexcept {
    if (view_bytes < kShmHeaderBytes) {
        return KIV_EINVAL;
    }
    const kiv_size_t room = view_bytes - kShmHeaderBytes;
    out->map_size = header_map_size < view_bytes ? header_map_size : view_bytes;
    out->length = header_length < room ? header_length : room;
    return KIV_SUCCESS;
}

}  // namespace kiv
