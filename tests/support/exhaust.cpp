// Exhausting the address space and the C run-time heap for failure tests.
#include "exhaust.h"

#include <windows.h>

#include <cstdlib>

namespace kiv_test {

MemoryExhaustion::MemoryExhaustion(std::size_t block) {
    // Address space first, in halving chunks down to the 64 KiB granularity,
    // so that the heap cannot grow; then whatever the heap still holds.
    for (SIZE_T size = SIZE_T{1} << 30; size >= 65536 && nregions_ < kMaxRegions;) {
        void *p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
        if (p == nullptr) {
            size /= 2;
            continue;
        }
        regions_[nregions_++] = p;
    }
    for (;;) {
        void *p = std::malloc(block);
        if (p == nullptr) {
            break;
        }
        *static_cast<void **>(p) = blocks_;
        blocks_ = p;
    }
}

void MemoryExhaustion::release() {
    while (blocks_ != nullptr) {
        void *next = *static_cast<void **>(blocks_);
        std::free(blocks_);
        blocks_ = next;
    }
    while (nregions_ > 0) {
        VirtualFree(regions_[--nregions_], 0, MEM_RELEASE);
    }
}

}  // namespace kiv_test
