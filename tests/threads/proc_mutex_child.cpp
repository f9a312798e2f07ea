// A child process for the process-mutex tests: it opens the parent's mutex by
// name and reports what it saw through its exit code.
//
//   proc_mutex_child trylock NAME        0 when the try finds the mutex held
//   proc_mutex_child lock NAME [EVENT]   sets EVENT, waits for the mutex,
//                                        unlocks it; 0 on success
//   proc_mutex_child hold NAME           locks and ends without unlocking
//
// Other exit codes: 2 an unexpected status, 3 a try that succeeded, 100 bad
// arguments, 101 the mutex could not be opened, 102 no library.
#include <windows.h>

#include <cstring>

#include "kiv.h"

namespace {

int run(const char *mode, const char *name, const char *event, kiv_pool_t *pool) {
    kiv_proc_mutex_t *mutex = nullptr;
    if (kiv_proc_mutex_child_init(&mutex, name, pool) != KIV_SUCCESS) {
        return 101;
    }
    if (std::strcmp(mode, "trylock") == 0) {
        const kiv_status_t rv = kiv_proc_mutex_trylock(mutex);
        if (rv == KIV_SUCCESS) {
            kiv_proc_mutex_unlock(mutex);
            return 3;
        }
        return rv == KIV_EBUSY ? 0 : 2;
    }
    if (std::strcmp(mode, "lock") == 0) {
        if (event != nullptr) {
            HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, event);
            if (ready == nullptr || !SetEvent(ready)) {
                return 100;
            }
            CloseHandle(ready);
        }
        if (kiv_proc_mutex_lock(mutex) != KIV_SUCCESS) {
            return 2;
        }
        return kiv_proc_mutex_unlock(mutex) == KIV_SUCCESS ? 0 : 2;
    }
    if (std::strcmp(mode, "hold") == 0) {
        return kiv_proc_mutex_lock(mutex) == KIV_SUCCESS ? 0 : 2;
    }
    return 100;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        return 100;
    }
    // The full start-up: kernel-object names depend on the Windows level it
    // detects.
    if (kiv_initialize() != KIV_SUCCESS) {
        return 102;
    }
    kiv_pool_t *pool = nullptr;
    if (kiv_pool_create(&pool, nullptr) != KIV_SUCCESS) {
        return 102;
    }
    // A "hold" child still owns the mutex when it ends: closing the handle
    // does not give up ownership, so the system marks the mutex abandoned.
    const int rv = run(argv[1], argv[2], argc > 3 ? argv[3] : nullptr, pool);
    kiv_terminate();
    return rv;
}
