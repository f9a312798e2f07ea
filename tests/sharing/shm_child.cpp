// The second process of the shared-memory tests: it attaches a segment by
// name and reports through its exit code.
//
//   shm_child read NAME TEXT    0 when the segment holds TEXT (terminated)
//                               and its size is TEXT's length plus one
//   shm_child write NAME TEXT   writes TEXT (terminated) into the segment
//   shm_child probe NAME        reads every byte of the memory the segment
//                               reports, 0 when it lies inside the view
//
// Other exit codes: 1 a mismatch, 2 the segment could not be attached (the
// status goes to standard error), 3 a size beyond the view, 100 bad
// arguments, 102 no library. A segment attached without bounds would crash
// the probe with an access violation (0xC0000005).
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "kiv.h"

namespace {

int run(const char *mode, const char *name, const char *text, kiv_pool_t *pool) {
    kiv_shm_t *shm = nullptr;
    const kiv_status_t rv = kiv_shm_attach_ex(&shm, name, pool, KIV_SHM_NS_LOCAL);
    if (rv != KIV_SUCCESS) {
        std::fprintf(stderr, "attach: %d\n", rv);
        return 2;
    }
    auto *mem = static_cast<char *>(kiv_shm_baseaddr_get(shm));
    const kiv_size_t size = kiv_shm_size_get(shm);
    if (std::strcmp(mode, "read") == 0 && text != nullptr) {
        if (size != std::strlen(text) + 1 || std::memcmp(mem, text, size) != 0) {
            return 1;
        }
    } else if (std::strcmp(mode, "write") == 0 && text != nullptr) {
        if (size < std::strlen(text) + 1) {
            return 1;
        }
        std::memcpy(mem, text, std::strlen(text) + 1);
    } else if (std::strcmp(mode, "probe") == 0) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(mem, &info, sizeof info) == 0) {
            return 100;
        }
        const char *end = static_cast<const char *>(info.BaseAddress) + info.RegionSize;
        if (size > static_cast<kiv_size_t>(end - mem)) {
            return 3;
        }
        volatile unsigned sum = 0;
        for (kiv_size_t i = 0; i < size; ++i) {
            sum = sum + static_cast<const volatile char *>(mem)[i];
        }
    } else {
        return 100;
    }
    return kiv_shm_detach(shm) == KIV_SUCCESS ? 0 : 2;
}

}  // namespace

int main(int argc, const char *const *argv) {
    // The full start-up: kernel-object names depend on the Windows level it
    // detects, and the arguments come as UTF-8.
    if (kiv_app_initialize(&argc, &argv, nullptr) != KIV_SUCCESS) {
        return 102;
    }
    if (argc < 3) {
        return 100;
    }
    kiv_pool_t *pool = nullptr;
    if (kiv_pool_create(&pool, nullptr) != KIV_SUCCESS) {
        return 102;
    }
    const int rv = run(argv[1], argv[2], argc > 3 ? argv[3] : nullptr, pool);
    kiv_terminate();
    return rv;
}
