// Whole-file locks.
#include "files/file_internal.h"
#include "internal/error.h"
#include "internal/handle.h"

namespace {

constexpr DWORD kWholeFile = 0xFFFFFFFF;
constexpr DWORD kRetryMs = 500;

kiv_status_t lock_nt(HANDLE handle, DWORD flags) noexcept {
    // On an overlapped handle a lock that has to wait completes later into
    // its OVERLAPPED record, so the record needs an event of its own and the
    // call must not return before the lock is granted or refused.
    kiv::UniqueHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!event) {
        return kiv::os_failure();
    }
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    if (LockFileEx(handle, flags, 0, kWholeFile, kWholeFile, &ov)) {
        return KIV_SUCCESS;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return kiv::os_failure();
    }
    DWORD unused;
    if (!GetOverlappedResult(handle, &ov, &unused, TRUE)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_lock(kiv_file_t *file, int type) {
    DWORD flags = 0;
    if (type & KIV_FLOCK_NONBLOCK) {
        flags |= LOCKFILE_FAIL_IMMEDIATELY;
    }
    if ((type & KIV_FLOCK_TYPEMASK) != KIV_FLOCK_SHARED) {
        flags |= LOCKFILE_EXCLUSIVE_LOCK;
    }
    if (kiv_os_level >= KIV_WIN_NT) {
        return lock_nt(file->handle, flags);
    }
    while (!LockFile(file->handle, 0, 0, kWholeFile, 0)) {
        const DWORD err = GetLastError();
        if (err != ERROR_LOCK_VIOLATION || (type & KIV_FLOCK_NONBLOCK)) {
            return kiv::failure_from(err);
        }
        Sleep(kRetryMs);
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_unlock(kiv_file_t *file) {
    if (kiv_os_level >= KIV_WIN_NT) {
        // An unlock never waits, but on an overlapped handle it may still be
        // reported as pending: wait for it so that the record outlives it.
        OVERLAPPED ov{};
        if (UnlockFileEx(file->handle, 0, kWholeFile, kWholeFile, &ov)) {
            return KIV_SUCCESS;
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            return kiv::os_failure();
        }
        DWORD unused;
        if (!GetOverlappedResult(file->handle, &ov, &unused, TRUE)) {
            return kiv::os_failure();
        }
        return KIV_SUCCESS;
    }
    if (!UnlockFile(file->handle, 0, 0, kWholeFile, 0)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

}  // extern "C"
