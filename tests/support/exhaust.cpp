// Exhausting the address space and the C run-time heap for failure tests.
#include "exhaust.h"

#include <windows.h>

#include <cstdlib>

namespace kiv_test {

MemoryExhaustion::MemoryExhaustion(std::size_t block, int holes) {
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
    // The last regions taken are the smallest, 64 KiB each.
    while (holes-- > 0 && nregions_ > 0) {
        VirtualFree(regions_[--nregions_], 0, MEM_RELEASE);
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

unsigned long open_handle_count() {
    HANDLE probe = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const auto limit = reinterpret_cast<ULONG_PTR>(probe) * 2 + 1024;
    CloseHandle(probe);
    unsigned long n = 0;
    for (ULONG_PTR h = 4; h < limit; h += 4) {
        DWORD flags = 0;
        n += GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) ? 1 : 0;
    }
    return n;
}

}  // namespace kiv_test
