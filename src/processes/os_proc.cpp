// The native form of a child process: its handle, and wrapping a handle
// the caller already has. The shared os_put template needs a record with a
// pool field, which the caller-owned process record does not have; the
// rules of the family are kept all the same.
#include "internal/win.h"

#include "kiv_win32.h"

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_os_proc_get(kiv_os_proc_t *theproc, kiv_proc_t *proc) {
    if (proc == nullptr) {
        return KIV_ENOPROC;
    }
    *theproc = static_cast<kiv_os_proc_t>(proc->handle);
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_os_proc_put(kiv_proc_t **proc, kiv_os_proc_t *theproc, kiv_pool_t *pool) {
    if (pool == nullptr) {
        return KIV_ENOPOOL;
    }
    if (*proc == nullptr) {
        auto *made = static_cast<kiv_proc_t *>(kiv_pcalloc(pool, sizeof(kiv_proc_t)));
        if (made == nullptr) {
            return KIV_ENOMEM;
        }
        *proc = made;
    }
    (*proc)->handle = *theproc;
    (*proc)->pid = static_cast<kiv_int32_t>(GetProcessId(*theproc));
    return KIV_SUCCESS;
}

}  // extern "C"
