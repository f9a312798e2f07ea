// Fuzzes the arithmetic of maps and segments with offsets, sizes, header
// words and granularities taken from the input (little-endian words). Checked
// on every answer: a view starts on the granularity, holds the requested
// bytes from the requested offset and is counted exactly; a mapping holds the
// request and its header, is a whole number of units and fits in 32 bits;
// attached sizes never pass the view. A refusal must be for a reason: a
// mapping or view that would not fit in 32 bits, or a degenerate argument.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "sharing/mapping_math.h"

namespace {

using fuzz::check;

template <typename T>
T take(const std::uint8_t *&data, std::size_t &size) {
    T value = 0;
    const std::size_t n = size < sizeof(T) ? size : sizeof(T);
    for (std::size_t i = 0; i < n; ++i) {
        value = static_cast<T>(value | (static_cast<T>(data[i]) << (8 * i)));
    }
    data += n;
    size -= n;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto offset = static_cast<kiv_off_t>(take<std::uint64_t>(data, size));
    const auto length = static_cast<kiv_size_t>(take<std::uint32_t>(data, size));
    // Powers of two, as the system's granularities are, and now and then 0.
    const std::uint8_t shift = take<std::uint8_t>(data, size);
    const kiv_uint32_t granularity = shift >= 32 ? 0 : kiv_uint32_t{1} << shift;
    const kiv_uint32_t header_map = take<std::uint32_t>(data, size);
    const kiv_uint32_t header_length = take<std::uint32_t>(data, size);
    const auto view = static_cast<kiv_size_t>(take<std::uint32_t>(data, size));

    kiv::ViewLayout layout{};
    if (kiv::mmap_view_layout(offset, length, granularity, &layout) == KIV_SUCCESS) {
        check(granularity != 0 && length != 0 && offset >= 0);
        check(layout.view_start % granularity == 0);
        check(layout.view_start + layout.view_offset == offset);
        check(layout.view_offset >= 0 && layout.view_offset < granularity);
        check(static_cast<std::uint64_t>(layout.view_size) ==
              static_cast<std::uint64_t>(layout.view_offset) + length);
    } else {
        check(granularity == 0 || length == 0 || offset < 0 ||
              static_cast<std::uint64_t>(offset % granularity) + length > 0xFFFFFFFFu);
    }

    kiv_size_t map_size = 0;
    if (kiv::shm_mapping_size(length, granularity, &map_size) == KIV_SUCCESS) {
        check(granularity != 0);
        check(map_size % granularity == 0);
        check(static_cast<std::uint64_t>(map_size) >=
              static_cast<std::uint64_t>(length) + kiv::kShmHeaderBytes);
        check(map_size - (length + kiv::kShmHeaderBytes) < granularity);
        check(map_size <= 0xFFFFFFFFu);
    } else {
        check(granularity == 0 ||
              (static_cast<std::uint64_t>(length) + kiv::kShmHeaderBytes + granularity - 1) / granularity *
                      granularity >
                  0xFFFFFFFFu);
    }

    kiv::ShmSizes sizes{};
    if (kiv::shm_sizes_from_header(header_map, header_length, view, &sizes) == KIV_SUCCESS) {
        check(view >= kiv::kShmHeaderBytes);
        check(sizes.map_size <= view && sizes.map_size <= header_map);
        check(sizes.length <= view - kiv::kShmHeaderBytes && sizes.length <= header_length);
        check(sizes.length == header_length || sizes.length == view - kiv::kShmHeaderBytes);
    } else {
        check(view < kiv::kShmHeaderBytes);
    }
    return 0;
}
