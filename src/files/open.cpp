// Opening and closing file objects, and the operations on names: remove,
// rename, hard link.
#include "files/file_internal.h"
// After the Windows umbrella header, which it needs.
#include <io.h>
#include <winioctl.h>

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/unicode_path.h"
#include "kiv_strings.h"
#include "memory/cleanup.h"

namespace {

kiv_status_t wait_overlapped(kiv_file_t *file, DWORD ms) noexcept {
    DWORD rv;
    do {
        rv = WaitForSingleObject(file->overlapped->hEvent, ms);
    } while (rv == WAIT_ABANDONED);
    if (rv != WAIT_OBJECT_0) {
        CancelIo(file->handle);
    }
    DWORD unused;
    if (!GetOverlappedResult(file->handle, file->overlapped, &unused, TRUE)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

kiv_status_t make_sparse_file(kiv_file_t *file) noexcept {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file->handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE)) {
        return KIV_SUCCESS;
    }
    // An overlapped handle needs an OVERLAPPED record for the control call
    // too; the object would make it on its first transfer anyway.
    if ((file->flags & KIV_FOPEN_XTHREAD) && file->overlapped == nullptr) {
        const kiv_status_t rv = kiv::file_overlapped_create(file);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    if (file->overlapped != nullptr) {
        kiv::overlapped_at(file->overlapped, 0);
    }
    DWORD unused;
    if (DeviceIoControl(file->handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, file->overlapped)) {
        return KIV_SUCCESS;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_IO_PENDING || file->overlapped == nullptr) {
        return kiv::failure_from(err);
    }
    return wait_overlapped(file, kiv::read_wait_ms(file->timeout));
}

DWORD share_mode() noexcept {
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (kiv_os_level >= KIV_WIN_NT) {
        share |= FILE_SHARE_DELETE;
    }
    return share;
}

DWORD creation_disposition(kiv_int32_t flag) noexcept {
    if (flag & KIV_FOPEN_CREATE) {
        if (flag & KIV_FOPEN_EXCL) {
            return CREATE_NEW;
        }
        return (flag & KIV_FOPEN_TRUNCATE) ? CREATE_ALWAYS : OPEN_ALWAYS;
    }
    return (flag & KIV_FOPEN_TRUNCATE) ? TRUNCATE_EXISTING : OPEN_EXISTING;
}

// The two wide names of an operation on a pair of paths.
struct WideNames {
    wchar_t from[kiv::kPathUnits];
    wchar_t to[kiv::kPathUnits];

    kiv_status_t convert(const char *from_path, const char *to_path) noexcept {
        const kiv_status_t rv = kiv::utf8_to_unicode_path(from, kiv::kPathUnits, from_path);
        return rv != KIV_SUCCESS ? rv : kiv::utf8_to_unicode_path(to, kiv::kPathUnits, to_path);
    }
};

}  // namespace

namespace kiv {

kiv_status_t file_cleanup(void *thefile) {
    auto *file = static_cast<kiv_file_t *>(thefile);
    kiv_status_t flush_rv = KIV_SUCCESS;
    if (file->handle != INVALID_HANDLE_VALUE) {
        if (file->buffered) {
            flush_rv = file_flush_locked(file);
        }
        switch (file->flags & KIV_STD_FLAGS) {
            case KIV_STDERR_FLAG:
                _close(2);
                SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
                break;
            case KIV_STDOUT_FLAG:
                _close(1);
                SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
                break;
            case KIV_STDIN_FLAG:
                _close(0);
                SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE);
                break;
            default: CloseHandle(file->handle); break;
        }
        file->handle = INVALID_HANDLE_VALUE;
        file->caller_locked = 0;  // the handle's locks went with it
    }
    if (file->overlapped != nullptr && file->overlapped->hEvent != nullptr) {
        CloseHandle(file->overlapped->hEvent);
        file->overlapped = nullptr;
    }
    return flush_rv;
}

kiv_status_t file_overlapped_create(kiv_file_t *file) {
    auto *ov = static_cast<OVERLAPPED *>(kiv_pcalloc(file->pool, sizeof(OVERLAPPED)));
    if (ov == nullptr) {
        return KIV_ENOMEM;
    }
    ov->hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (ov->hEvent == nullptr) {
        return os_failure();
    }
    file->overlapped = ov;
    return KIV_SUCCESS;
}

}  // namespace kiv

namespace {

// What CreateFileW is asked for.
struct OpenMode {
    DWORD access = 0;
    DWORD disposition = 0;
    DWORD attributes = 0;
};

// The system's access, disposition and attributes for the library's open
// flags, and the refusals of combinations that cannot be opened. A
// sendfile-enabled object is also multi-threaded (*flag gains XTHREAD).
kiv_status_t open_mode(kiv_int32_t *flag_io, OpenMode *mode) noexcept {
    kiv_int32_t flag = *flag_io;
    if (flag & KIV_FOPEN_NONBLOCK) {
        return KIV_ENOTIMPL;
    }
    if (flag & KIV_FOPEN_READ) {
        mode->access |= GENERIC_READ;
    }
    if (flag & KIV_FOPEN_WRITE) {
        mode->access |= GENERIC_WRITE;
    }
    if (flag & KIV_WRITEATTRS) {
        mode->access |= FILE_WRITE_ATTRIBUTES;
    }
    mode->disposition = creation_disposition(flag);
    if ((flag & KIV_FOPEN_EXCL) && !(flag & KIV_FOPEN_CREATE)) {
        return KIV_EACCES;
    }

    if (flag & KIV_FOPEN_DELONCLOSE) {
        mode->attributes |= FILE_FLAG_DELETE_ON_CLOSE;
    }
    if (flag & KIV_OPENLINK) {
        mode->attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    if (!(flag & (KIV_FOPEN_READ | KIV_FOPEN_WRITE))) {
        if (!(flag & KIV_OPENINFO)) {
            return KIV_EACCES;
        }
        if (kiv_os_level >= KIV_WIN_NT) {
            mode->attributes |= FILE_FLAG_BACKUP_SEMANTICS;  // lets directories be opened
        }
        if (flag & KIV_READCONTROL) {
            mode->access |= READ_CONTROL;
        }
    }
    if (flag & KIV_FOPEN_XTHREAD) {
        mode->attributes |= FILE_FLAG_OVERLAPPED;
    }
    if (flag & KIV_FOPEN_SENDFILE_ENABLED) {
        mode->attributes |= FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN;
        flag |= KIV_FOPEN_XTHREAD;
    }
    *flag_io = flag;
    return KIV_SUCCESS;
}

// Buffered, append and multi-threaded objects guard their state with a
// mutex. The last of these goes beyond keeping the buffer consistent: an
// unbuffered object used by several threads shares one OVERLAPPED record and
// one tracked offset, which two transfers at once would corrupt.
bool needs_mutex(const kiv_file_t *file) noexcept {
    return file->buffered || file->append || (file->flags & KIV_FOPEN_XTHREAD);
}

// What a new object needs beyond its handle: the tracked offset of an
// append object, the buffer, the mutex, the sparse mark.
kiv_status_t set_up_object(kiv_file_t *file, kiv_int32_t flag, kiv_pool_t *pool) noexcept {
    if (flag & KIV_FOPEN_APPEND) {
        file->append = 1;
        // The tracked offset starts there too: buffered and overlapped
        // objects position by it, not by the handle.
        kiv::handle_seek(file->handle, 0, FILE_END, &file->file_pos);
    }
    if (flag & KIV_FOPEN_BUFFERED) {
        // A buffered object without its buffer would write through a null
        // pointer on its first transfer.
        file->buffer = static_cast<char *>(kiv_palloc(pool, KIV_FILE_BUFSIZE));
        if (file->buffer == nullptr) {
            return KIV_ENOMEM;
        }
        file->buffered = 1;
        file->buffer_size = KIV_FILE_BUFSIZE;
    }
    if (needs_mutex(file)) {
        const kiv_status_t rv = kiv_thread_mutex_create(&file->mutex, KIV_THREAD_MUTEX_DEFAULT, pool);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    if (kiv_os_level >= KIV_WIN_2000 && (file->flags & KIV_FOPEN_SPARSE)) {
        if (make_sparse_file(file) != KIV_SUCCESS) {
            file->flags &= ~KIV_FOPEN_SPARSE;
        }
    } else {
        file->flags &= ~KIV_FOPEN_SPARSE;
    }
    return KIV_SUCCESS;
}

// Without its cleanup the pool would never close the handle: when it cannot
// be registered, what the object made besides the handle is released and
// the open fails (the caller still holds the handle).
kiv_status_t register_file_cleanup(kiv_file_t *file, kiv_pool_t *pool) noexcept {
    const kiv_status_t rv = kiv::cleanup_register(pool, file, kiv::file_cleanup, kiv_pool_cleanup_null);
    if (rv != KIV_SUCCESS) {
        if (file->mutex != nullptr) {
            kiv_thread_mutex_destroy(file->mutex);
        }
        if (file->overlapped != nullptr && file->overlapped->hEvent != nullptr) {
            CloseHandle(file->overlapped->hEvent);
        }
    }
    return rv;
}

}  // namespace

namespace kiv {

kiv_status_t file_open(kiv_file_t **newf, const char *fname, kiv_int32_t flag, SECURITY_ATTRIBUTES *security,
                       kiv_pool_t *pool) noexcept {
    // The standard-stream field marks objects whose close goes through the
    // run time's descriptors; a caller's stray bits there must not make
    // closing an ordinary file close descriptor 0, 1 or 2.
    flag &= ~KIV_STD_FLAGS;

    OpenMode mode;
    kiv_status_t rv = open_mode(&flag, &mode);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    wchar_t wfname[kiv::kPathUnits];
    rv = kiv::utf8_to_unicode_path(wfname, kiv::kPathUnits, fname);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // Held until the whole object exists: every failure below closes it.
    kiv::UniqueHandle handle(
        CreateFileW(wfname, mode.access, share_mode(), security, mode.disposition, mode.attributes, nullptr));
    if (!handle) {
        return kiv::os_failure();
    }

    auto *file = static_cast<kiv_file_t *>(kiv_pcalloc(pool, sizeof(kiv_file_t)));
    if (file == nullptr) {
        return KIV_ENOMEM;
    }
    file->pool = pool;
    file->handle = handle.get();
    file->fname = kiv_pstrdup(pool, fname);
    if (file->fname == nullptr) {
        return KIV_ENOMEM;
    }
    file->flags = flag;
    file->timeout = -1;
    file->unget_char = -1;
    rv = set_up_object(file, flag, pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (!(flag & KIV_FOPEN_NOCLEANUP) && (rv = register_file_cleanup(file, pool)) != KIV_SUCCESS) {
        return rv;
    }
    // The object owns the handle from here on.
    handle.release();
    *newf = file;
    return KIV_SUCCESS;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_file_open(kiv_file_t **newf, const char *fname, kiv_int32_t flag, kiv_fileperms_t, kiv_pool_t *pool) {
    return kiv::file_open(newf, fname, flag, nullptr, pool);
}

KIV_DECLARE(kiv_status_t) kiv_file_close(kiv_file_t *file) {
    const kiv_status_t rv = kiv::file_cleanup(file);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    kiv_pool_cleanup_kill(file->pool, file, kiv::file_cleanup);
    kiv_pool_cleanup_kill(file->pool, file, kiv::file_flush_cleanup);
    if (file->mutex != nullptr) {
        kiv_thread_mutex_destroy(file->mutex);
        file->mutex = nullptr;
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_remove(const char *path, kiv_pool_t *) {
    wchar_t wpath[kiv::kPathUnits];
    const kiv_status_t rv = kiv::utf8_to_unicode_path(wpath, kiv::kPathUnits, path);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (!DeleteFileW(wpath)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_rename(const char *from_path, const char *to_path, kiv_pool_t *) {
    WideNames names;
    const kiv_status_t rv = names.convert(from_path, to_path);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (!MoveFileExW(names.from, names.to, MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_file_link(const char *from_path, const char *to_path) {
    WideNames names;
    const kiv_status_t rv = names.convert(from_path, to_path);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (!CreateHardLinkW(names.to, names.from, nullptr)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

}  // extern "C"
