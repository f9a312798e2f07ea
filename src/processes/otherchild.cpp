// The registry of other children: supervisors register the children they
// watch and are told when one has died, is lost, or is no longer watched.
// The list is process-wide and unlocked; it is used from the one thread
// that supervises children.
#include "internal/win.h"

#include "internal/failure.h"
#include "internal/layout.h"
#include "memory/cleanup.h"
#include "processes/proc_internal.h"

struct kiv_other_child_rec_t {
    kiv_pool_t *pool;
    kiv_other_child_rec_t *next;
    kiv_proc_t *proc;  // null once its end has been reported
    void (*maintenance)(int reason, void *data, int status);
    void *data;
};

KIV_LAYOUT32(sizeof(kiv_other_child_rec_t) == 20);

namespace {

kiv_other_child_rec_t *other_children = nullptr;

// Ends the newest registration with data: its callback is told once, then
// the record leaves the list (its memory stays in its pool).
kiv_status_t other_child_cleanup(void *data) {
    for (kiv_other_child_rec_t **ref = &other_children; *ref != nullptr; ref = &(*ref)->next) {
        kiv_other_child_rec_t *ocr = *ref;
        if (ocr->data == data) {
            ocr->maintenance(KIV_OC_REASON_UNREGISTER, ocr->data, -1);
            // The callback may have changed the list: find the record again.
            for (ref = &other_children; *ref != nullptr; ref = &(*ref)->next) {
                if (*ref == ocr) {
                    *ref = ocr->next;
                    break;
                }
            }
            break;
        }
    }
    return KIV_SUCCESS;
}

void forget_child(kiv_other_child_rec_t *ocr) noexcept {
    CloseHandle(static_cast<HANDLE>(ocr->proc->handle));
    ocr->proc->handle = nullptr;
    ocr->proc = nullptr;
}

}  // namespace

extern "C" {

KIV_DECLARE(void)
kiv_proc_other_child_register(kiv_proc_t *proc, void (*maintenance)(int reason, void *data, int status),
                              void *data, kiv_file_t *, kiv_pool_t *pool) {
    auto *ocr = static_cast<kiv_other_child_rec_t *>(kiv_palloc(pool, sizeof(kiv_other_child_rec_t)));
    if (ocr == nullptr) {
        return;
    }
    ocr->pool = pool;
    ocr->proc = proc;
    ocr->maintenance = maintenance;
    ocr->data = data;
    // The registry must lose the record when its pool goes; without room
    // for the cleanup that removes it the child is not registered (the list
    // would otherwise point into freed memory), and, since nothing can be
    // returned here, the pool's abort function is told.
    if (kiv::cleanup_register(pool, data, other_child_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        kiv::report_nomem(pool);
        return;
    }
    ocr->next = other_children;
    other_children = ocr;
}

KIV_DECLARE(void) kiv_proc_other_child_unregister(void *data) {
    for (kiv_other_child_rec_t *ocr = other_children; ocr != nullptr; ocr = ocr->next) {
        if (ocr->data == data) {
            kiv_pool_cleanup_kill(ocr->pool, data, other_child_cleanup);
            other_child_cleanup(data);
            return;
        }
    }
}

KIV_DECLARE(kiv_status_t) kiv_proc_other_child_alert(kiv_proc_t *proc, int reason, int status) {
    for (kiv_other_child_rec_t *ocr = other_children; ocr != nullptr; ocr = ocr->next) {
        if (ocr->proc != nullptr && ocr->proc->pid == proc->pid) {
            ocr->proc = nullptr;
            ocr->maintenance(reason, ocr->data, status);
            return KIV_SUCCESS;
        }
    }
    return KIV_EPROC_UNKNOWN;
}

KIV_DECLARE(void) kiv_proc_other_child_refresh(kiv_other_child_rec_t *ocr, int reason) {
    if (ocr->proc == nullptr) {
        return;
    }
    if (ocr->proc->handle == nullptr) {
        ocr->proc = nullptr;
        ocr->maintenance(KIV_OC_REASON_LOST, ocr->data, -1);
        return;
    }
    DWORD code;
    if (!GetExitCodeProcess(static_cast<HANDLE>(ocr->proc->handle), &code)) {
        forget_child(ocr);
        ocr->maintenance(KIV_OC_REASON_LOST, ocr->data, -1);
        return;
    }
    if (code == STILL_ACTIVE) {
        ocr->maintenance(reason, ocr->data, -1);
        return;
    }
    forget_child(ocr);
    ocr->maintenance(KIV_OC_REASON_DEATH, ocr->data, static_cast<int>(code));
}

KIV_DECLARE(void) kiv_proc_other_child_refresh_all(int reason) {
    kiv_other_child_rec_t *next;
    for (kiv_other_child_rec_t *ocr = other_children; ocr != nullptr; ocr = next) {
        next = ocr->next;
        kiv_proc_other_child_refresh(ocr, reason);
    }
}

}  // extern "C"
