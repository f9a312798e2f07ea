// Fuzzes the command-line tokenizer: every argument is a terminated string
// no longer than the input, and the vector is null-terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kiv_pools.h"
#include "kiv_strings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::start_pools();
    kiv_pool_t *pool;
    if (kiv_pool_create(&pool, nullptr) != KIV_SUCCESS) {
        std::abort();
    }
    const std::string text(reinterpret_cast<const char *>(data), size);  // stops at a NUL when read
    char **argv = nullptr;
    if (kiv_tokenize_to_argv(text.c_str(), &argv, pool) != KIV_SUCCESS || argv == nullptr) {
        std::abort();
    }
    const std::size_t len = std::strlen(text.c_str());
    std::size_t total = 0;
    std::size_t count = 0;
    for (char **a = argv; *a != nullptr; ++a) {
        total += std::strlen(*a);
        ++count;
    }
    if (total > len || count > len) {
        std::abort();
    }
    kiv_pool_destroy(pool);
    return 0;
}
