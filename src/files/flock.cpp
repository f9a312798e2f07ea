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

kiv_status_t lock_handle(HANDLE handle, int type) noexcept {
    DWORD flags = 0;
    if (type & KIV_FLOCK_NONBLOCK) {
        flags |= LOCKFILE_FAIL_IMMEDIATELY;
    }
    if ((type & KIV_FLOCK_TYPEMASK) != KIV_FLOCK_SHARED) {
        flags |= LOCKFILE_EXCLUSIVE_LOCK;
    }
    if (kiv_os_level >= KIV_WIN_NT) {
        return lock_nt(handle, flags);
    }
    while (!LockFile(handle, 0, 0, kWholeFile, 0)) {
        const DWORD err = GetLastError();
        if (err != ERROR_LOCK_VIOLATION || (type & KIV_FLOCK_NONBLOCK)) {
            return kiv::failure_from(err);
        }
        Sleep(kRetryMs);
    }
    return KIV_SUCCESS;
}

kiv_status_t unlock_handle(HANDLE handle) noexcept {
    if (kiv_os_level >= KIV_WIN_NT) {
        // An unlock never waits, but on an overlapped handle it may still be
        // reported as pending: wait for it so that the record outlives it.
        OVERLAPPED ov{};
        if (UnlockFileEx(handle, 0, kWholeFile, kWholeFile, &ov)) {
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
    if (!UnlockFile(handle, 0, 0, kWholeFile, 0)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

}  // namespace

namespace kiv {

kiv_status_t append_lock(kiv_file_t *file, bool *taken) noexcept {
    *taken = false;
    if (file->caller_locked) {
        // The caller's lock already keeps other appenders out; whether it
        // also lets this handle write (a shared one does not on Windows) is
        // the write's to report.
        return KIV_SUCCESS;
    }
    const kiv_status_t rv = lock_handle(file->handle, KIV_FLOCK_EXCLUSIVE);
    *taken = rv == KIV_SUCCESS;
    return rv;
}

void append_unlock(kiv_file_t *file, bool taken) noexcept {
    if (taken) {
        const DWORD saved = GetLastError();
        unlock_handle(file->handle);
        SetLastError(saved);
    }
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_file_lock(kiv_file_t *file, int type) {
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    const kiv_status_t rv = lock_handle(file->handle, type);
    if (rv == KIV_SUCCESS) {
        file->caller_locked = 1;
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_file_unlock(kiv_file_t *file) {
    if (kiv::file_has_no_handle(file)) {
        return KIV_EBADF;
    }
    const kiv_status_t rv = unlock_handle(file->handle);
    // A failed unlock (nothing was locked) leaves no lock held either.
    file->caller_locked = 0;
    return rv;
}

}  // extern "C"
