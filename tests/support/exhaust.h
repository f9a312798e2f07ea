// Making the C run-time's allocations fail on purpose: reserves the free
// address space and then takes every heap block of a given size, so that the
// next malloc of that size (a pool's new 8192-byte node) fails. Nothing else
// may run meanwhile that needs memory: keep test assertions out of the
// window and release before checking results. Also the count of open
// handles, by which a failed creation shows that it closed what it made.
#pragma once

#include <cstddef>

namespace kiv_test {

class MemoryExhaustion {
public:
    // block: the allocation size that must fail afterwards. holes: how
    // many 64 KiB pieces of address space to give back once the heap is
    // full, for calls that map a view or load a module; the heap does not
    // grow into pieces that small (it asks for megabytes at a time), so a
    // pool still cannot get a new node.
    explicit MemoryExhaustion(std::size_t block = 8192, int holes = 0);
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

// The process's open handles, counted by asking about every handle value up
// to well past the highest in use (Wine has no GetProcessHandleCount).
unsigned long open_handle_count();

}  // namespace kiv_test
