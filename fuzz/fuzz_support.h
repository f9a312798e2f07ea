// Helpers shared by the fuzz targets.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kiv_pools.h"

namespace fuzz {

// A failed check is a finding: libFuzzer reports the abort with the input.
inline void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// A heap copy with nothing after the terminator, so that the sanitizer sees
// any read past it.
inline std::unique_ptr<char[]> exact(const std::string &s) {
    std::unique_ptr<char[]> copy(new char[s.size() + 1]);
    std::memcpy(copy.get(), s.c_str(), s.size() + 1);
    return copy;
}

// Starts the pool system once for the whole fuzzing run.
inline void start_pools() {
    static const bool ready = kiv_pool_initialize() == KIV_SUCCESS;
    check(ready);
}

}  // namespace fuzz
