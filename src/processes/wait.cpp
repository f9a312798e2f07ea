// Waiting for children, how they ended, and ending them.
#include "internal/win.h"

#include <cstring>

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/lateload.h"
#include "processes/proc_internal.h"

namespace {

// Exception statuses (severity "error", no facility) are the nearest this
// platform has to a death by signal.
kiv_exit_why_e why_from_exit_code(DWORD code) noexcept {
    // Both severity bits must be set and the bits from 16 to 29 clear. 0xC0000005 passes both
    // tests and counts as a signal. 0xC06D007E fails the second one and 1 the first, so both are
    // plain exits.
    return ((code & 0xC0000000u) == 0xC0000000u && (code & 0x3FFF0000u) == 0) ? KIV_PROC_SIGNAL
                                                                              : KIV_PROC_EXIT;
}

// Either pointer may be null when the caller does not want that value.
void store_exit(int *exitcode, kiv_exit_why_e *exitwhy, DWORD code) noexcept {
    if (exitcode != nullptr) {
        *exitcode = static_cast<int>(code);
    }
    if (exitwhy != nullptr) {
        *exitwhy = why_from_exit_code(code);
    }
}

ULONGLONG filetime_value(const FILETIME &ft) noexcept {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool creation_time(HANDLE process, ULONGLONG *when) noexcept {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return false;
    }
    *when = filetime_value(created);
    return true;
}

// The snapshot names its entries' parents by process id only, and an id is
// reused once its process has ended: a process left behind by an earlier
// holder of our id would look like our child. A child is created after its
// parent, so an entry created before this process is not ours (one that
// cannot be asked is left out too).
bool is_our_child(HANDLE candidate, ULONGLONG our_start) noexcept {
    ULONGLONG start;
    // The order matters: start is only set when creation_time succeeds. Equal times count as ours.
    return creation_time(candidate, &start) && start >= our_start;
}

void close_all(HANDLE *handles, DWORD n) noexcept {
    for (DWORD i = 0; i < n; ++i) {
        CloseHandle(handles[i]);
    }
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_proc_wait(kiv_proc_t *proc, int *exitcode, kiv_exit_why_e *exitwhy, kiv_wait_how_e waithow) {
    // Any mode other than KIV_WAIT polls with a zero timeout. The wait, not the exit code, decides
    // whether the child has ended.
    const DWORD r = WaitForSingleObject(proc->handle, waithow == KIV_WAIT ? INFINITE : 0);
    if (r == WAIT_OBJECT_0) {
        DWORD code;
        if (!GetExitCodeProcess(proc->handle, &code)) {
            return kiv::os_failure();
        }
        store_exit(exitcode, exitwhy, code);
        // The handle is closed once, here, and then cleared, so that a later kiv_proc_kill answers
        // KIV_EPROC_UNKNOWN instead of acting on a closed handle.
        CloseHandle(proc->handle);
        proc->handle = nullptr;
        return KIV_CHILD_DONE;
    }
    if (r == WAIT_TIMEOUT) {
        return KIV_CHILD_NOTDONE;
    }
    return kiv::os_failure();
}

KIV_DECLARE(kiv_status_t)
kiv_proc_wait_all_procs(kiv_proc_t *proc, int *exitcode, kiv_exit_why_e *exitwhy, kiv_wait_how_e waithow,
                        kiv_pool_t *) {
    const DWORD self = GetCurrentProcessId();
    const bool wait = waithow == KIV_WAIT;
    const DWORD access = PROCESS_QUERY_INFORMATION | (wait ? SYNCHRONIZE : 0);
    ULONGLONG our_start = 0;
    if (!creation_time(GetCurrentProcess(), &our_start)) {
        return kiv::os_failure();
    }

    kiv::UniqueHandle snapshot(kiv::kiv_winapi_CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return kiv::os_failure();
    }
    PROCESSENTRY32W entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.dwSize = sizeof(entry);
    if (!kiv::kiv_winapi_Process32FirstW(snapshot.get(), &entry)) {
        if (GetLastError() == ERROR_NO_MORE_FILES) {
            return KIV_EOF;
        }
        return kiv::os_failure();
    }

    int seen = 0;
    int running = 0;
    kiv_status_t rv = KIV_EGENERAL;
    bool more = true;
    while (more) {
        HANDLE held[MAXIMUM_WAIT_OBJECTS];
        DWORD nheld = 0;
        while (more && nheld < MAXIMUM_WAIT_OBJECTS) {
            if (entry.th32ParentProcessID == self && entry.th32ProcessID != self) {
                HANDLE h = OpenProcess(access, FALSE, entry.th32ProcessID);
                if (h != nullptr && !is_our_child(h, our_start)) {
                    CloseHandle(h);
                    h = nullptr;
                }
                if (h != nullptr) {
                    ++seen;
                    DWORD code;
                    if (!GetExitCodeProcess(h, &code)) {
                        const kiv_status_t err = kiv::os_failure();
                        CloseHandle(h);
                        close_all(held, nheld);
                        return err;
                    }
                    if (code == STILL_ACTIVE) {
                        ++running;
                        if (wait) {
                            held[nheld++] = h;
                        } else {
                            CloseHandle(h);
                        }
                    } else {
                        CloseHandle(h);
                        store_exit(exitcode, exitwhy, code);
                        proc->pid = static_cast<kiv_int32_t>(entry.th32ProcessID);
                    }
                }
            }
            more = kiv::kiv_winapi_Process32NextW(snapshot.get(), &entry) != FALSE;
        }
        if (nheld > 0) {
            const DWORD r = WaitForMultipleObjects(nheld, held, TRUE, INFINITE);
            // The reason is read before the handles are closed, which would
            // overwrite it: a failed wait reports the system's error.
            const kiv_status_t failed = r == WAIT_FAILED ? kiv::os_failure() : KIV_EGENERAL;
            close_all(held, nheld);
            if (r != WAIT_OBJECT_0) {
                return failed;
            }
            running -= static_cast<int>(nheld);
        }
    }

    if (!wait) {
        if (seen > 0 && seen == running) {
            rv = KIV_CHILD_NOTDONE;
            proc->pid = -1;
        } else {
            rv = KIV_CHILD_DONE;
        }
    }
    if (running == 0) {
        rv = KIV_CHILD_DONE;
        proc->pid = -1;
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_proc_kill(kiv_proc_t *proc, int sig) {
    if (proc->handle == nullptr) {
        return KIV_EPROC_UNKNOWN;
    }
    // sig becomes the child's exit code. The handle stays open, so kiv_proc_wait can still collect
    // the child and close it.
    if (!TerminateProcess(proc->handle, static_cast<UINT>(sig))) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_proc_detach(int) {
    return KIV_ENOTIMPL;
}

}  // extern "C"
