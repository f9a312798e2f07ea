// Making the C run-time's allocations fail on purpose: reserves the free
// address space and then takes every heap block of a given size, so that the
// next malloc of that size (a pool's new 8192-byte node) fails. Nothing else
// may run meanwhile that needs memory: keep test assertions out of the
// window and release before checking results.
#pragma once

#include <cstddef>

namespace kiv_test {

class MemoryExhaustion {
public:
    // block: the allocation size that must fail afterwards.
    explicit MemoryExhaustion(std::size_t block = 8192);
    ~MemoryExhaustion() { release(); }
    MemoryExhaustion(const MemoryExhaustion &) = delete;
    MemoryExhaustion &operator=(const MemoryExhaustion &) = delete;

    void release();

private:
    static constexpr int kMaxRegions = 65536;
    void *regions_[kMaxRegions];
    int nregions_ = 0;
    void *blocks_ = nullptr;  // malloc'd blocks, linked through their first word
};

}  // namespace kiv_test
