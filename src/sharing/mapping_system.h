// What maps and segments ask the system about memory, beside their pure
// arithmetic (mapping_math.h).
#pragma once

#include <atomic>

#include "internal/handle.h"
#include "internal/win.h"
#include "kiv_general.h"

namespace kiv {

// The allocation granularity, on which views start: read once per process;
// every thread that races the first read stores the same value.
inline std::atomic<kiv_uint32_t> memblock{0};

inline kiv_uint32_t allocation_granularity() noexcept {
    kiv_uint32_t g = memblock.load(std::memory_order_relaxed);
    if (g == 0) {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        g = si.dwAllocationGranularity;
        memblock.store(g, std::memory_order_relaxed);
    }
    return g;
}

// A mapped view that lives inside one function: unmapped unless released
// into the record that keeps it.
struct MappedViewTraits {
    using Handle = void *;
    static Handle invalid() noexcept { return nullptr; }
    static bool is_valid(Handle h) noexcept { return h != nullptr; }
    static void close(Handle h) noexcept { UnmapViewOfFile(h); }
};
using UniqueView = ScopedHandle<MappedViewTraits>;

}  // namespace kiv
