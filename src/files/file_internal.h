// The file object record and the helpers shared by the file operations and
// by the subsystems that make file objects of their own (pipes, temporary
// files, child-process streams).
#pragma once

#include <cstddef>

#include "internal/error.h"
#include "internal/failure.h"
#include "internal/layout.h"
#include "internal/wait_time.h"
#include "internal/win.h"
#include "kiv_files.h"
#include "kiv_thread_mutex.h"
#include "kiv_time.h"
#include "kiv_win32.h"

// Flags that only the library passes to kiv_file_open.
#define KIV_OPENINFO 0x100000     // neither read nor write access: information queries
#define KIV_OPENLINK 0x200000     // open a reparse point itself, not its target
#define KIV_READCONTROL 0x400000  // READ_CONTROL access (with KIV_OPENINFO only)
#define KIV_WRITEATTRS 0x8000000  // FILE_WRITE_ATTRIBUTES access

struct kiv_file_t {
    kiv_pool_t *pool;
    kiv_os_file_t handle;  // INVALID_HANDLE_VALUE once closed; a SOCKET for socket pipes
    kiv_byte_t is_pipe;
    OVERLAPPED *overlapped;  // for overlapped handles; its hEvent is auto-reset
    kiv_interval_time_t timeout;
    kiv_int32_t flags;
    char *fname;
    kiv_int32_t eof_hit;
    kiv_byte_t buffered;
    // 1 while the caller holds a whole-file lock through this handle
    // (kiv_file_lock): append writes then take none of their own, since a
    // second lock through the same handle would wait for the first. It sits
    // in padding, so the documented layout is unchanged.
    kiv_byte_t caller_locked;
    kiv_int32_t unget_char;  // 0..255, or -1 for none
    kiv_int32_t append;
    char *buffer;
    kiv_size_t buffer_pos;
    kiv_size_t buffer_size;
    kiv_size_t buffer_fill;
    kiv_int32_t direction;  // 0: buffer holds read data; 1: data waiting to be written
    kiv_off_t file_pos;
    kiv_thread_mutex_t *mutex;
};

// What the 32-bit build promises: the record is laid out as documented.
KIV_LAYOUT32(offsetof(kiv_file_t, handle) == 4);
KIV_LAYOUT32(offsetof(kiv_file_t, overlapped) == 12);
KIV_LAYOUT32(offsetof(kiv_file_t, timeout) == 16);
KIV_LAYOUT32(offsetof(kiv_file_t, flags) == 24);
KIV_LAYOUT32(offsetof(kiv_file_t, unget_char) == 40);
KIV_LAYOUT32(offsetof(kiv_file_t, buffer) == 48);
KIV_LAYOUT32(offsetof(kiv_file_t, direction) == 64);
KIV_LAYOUT32(offsetof(kiv_file_t, file_pos) == 72);
KIV_LAYOUT32(sizeof(kiv_file_t) == 88);

namespace kiv {

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA ("the
// pipe is being closed"), which KIV_STATUS_IS_EAGAIN counts as would-block
// (it is also what an empty non-waiting named pipe answers a read): a
// writer that retries on that test would never stop. Writes report it as
// the broken pipe it is.
inline kiv_status_t write_failure_from(DWORD e) noexcept {
    return failure_from(e == ERROR_NO_DATA ? ERROR_BROKEN_PIPE : e);
}

// True for an object with no handle: closed (kiv_file_close and
// kiv_file_setaside leave INVALID_HANDLE_VALUE), or a standard stream the
// process does not have. INVALID_HANDLE_VALUE is also the pseudo-handle of
// the current process: handed on to DuplicateHandle, or to any call that
// takes a process handle, it would act on this process (a duplicate of a
// closed file would be a full-access handle to it). Every call on such an
// object is refused with KIV_EBADF before it reaches the system.
inline bool file_has_no_handle(const kiv_file_t *file) noexcept {
    return file == nullptr || file->handle == INVALID_HANDLE_VALUE || file->handle == nullptr;
}

// The pool cleanup of every file object, also the first step of close:
// flushes a buffered object, closes the handle (or, for a standard stream,
// the run time's descriptor) and the overlapped event. Returns the flush
// status; the handle is closed either way.
kiv_status_t file_cleanup(void *thefile);

// The pool cleanup of a buffered object around a caller's handle: writes
// the buffer out and leaves the handle, which stays the caller's, open.
kiv_status_t file_flush_cleanup(void *thefile);

// kiv_file_open with the security attributes given to CreateFileW (null
// for the defaults), for files that must be created with a descriptor of
// their own from the start.
kiv_status_t file_open(kiv_file_t **newf, const char *fname, kiv_int32_t flag, SECURITY_ATTRIBUTES *security,
                       kiv_pool_t *pool) noexcept;

// A zeroed OVERLAPPED from the object's pool with a new auto-reset event.
kiv_status_t file_overlapped_create(kiv_file_t *file);

// Wraps a handle without touching the flags (the standard-stream bits
// included); kiv_os_file_put is this with the caller's stray bits masked.
kiv_status_t file_put(kiv_file_t **file, kiv_os_file_t handle, kiv_int32_t flags, kiv_pool_t *pool);

// Locks and unlocks the object's mutex where it has one.
inline void file_lock_mutex(kiv_file_t *file) noexcept {
    if (file->mutex != nullptr) {
        kiv_thread_mutex_lock(file->mutex);
    }
}
inline void file_unlock_mutex(kiv_file_t *file) noexcept {
    if (file->mutex != nullptr) {
        kiv_thread_mutex_unlock(file->mutex);
    }
}

// Holds the mutex of an object used by several threads for one scope.
class XthreadGuard {
public:
    explicit XthreadGuard(kiv_file_t *file) noexcept
        : file_((file->flags & KIV_FOPEN_XTHREAD) ? file : nullptr) {
        if (file_ != nullptr) {
            file_lock_mutex(file_);
        }
    }
    ~XthreadGuard() {
        if (file_ != nullptr) {
            file_unlock_mutex(file_);
        }
    }
    XthreadGuard(const XthreadGuard &) = delete;
    XthreadGuard &operator=(const XthreadGuard &) = delete;

private:
    kiv_file_t *file_;
};

// One read from the handle into buf: a pipe that does not wait is asked
// first how much it has, an overlapped handle reads at file_pos and waits
// within the timeout. KIV_EOF for the end of the data; *nread is the bytes
// read. Advances file_pos for overlapped non-pipe objects only.
kiv_status_t read_with_timeout(kiv_file_t *file, void *buf, kiv_size_t len, kiv_size_t *nread) noexcept;

// The whole-file lock an append write holds across finding the end and
// writing there, unless the caller holds one through this handle already.
// *taken tells the unlock whether there is anything to release.
kiv_status_t append_lock(kiv_file_t *file, bool *taken) noexcept;
void append_unlock(kiv_file_t *file, bool taken) noexcept;

// Writes len bytes from the buffer side of a buffered object to the handle,
// at file_pos (or, for append objects, at the end of the file under the
// whole-file lock), waiting for overlapped transfers; advances file_pos by
// every byte written, *written tells how many.
kiv_status_t write_out(kiv_file_t *file, const char *data, kiv_size_t len, kiv_size_t *written) noexcept;

// The buffered-object steps, for callers that hold the mutex as needed.
kiv_status_t buffered_read(kiv_file_t *file, char *buf, kiv_size_t len, kiv_size_t *nread) noexcept;
kiv_status_t buffered_write(kiv_file_t *file, const char *buf, kiv_size_t len, kiv_size_t *nwritten) noexcept;
// Writes out a write-direction buffer. On a failure the bytes not written
// stay at the start of the buffer, so that a later flush neither loses nor
// repeats any.
kiv_status_t file_flush_locked(kiv_file_t *file) noexcept;
// Repositions a buffered object, staying inside the read buffer when the
// position lies there. KIV_EINVAL for a negative position.
kiv_status_t file_setptr(kiv_file_t *file, kiv_off_t pos) noexcept;

// The position of a buffered object as the caller sees it.
inline kiv_off_t file_logical_pos(const kiv_file_t *file) noexcept {
    if (file->direction == 1) {
        return file->file_pos + static_cast<kiv_off_t>(file->buffer_pos);
    }
    return file->file_pos - static_cast<kiv_off_t>(file->buffer_fill) +
           static_cast<kiv_off_t>(file->buffer_pos);
}

// Moves the handle's own file pointer (SetFilePointer, 64-bit distance);
// *newpos receives the position from the start when not null.
kiv_status_t handle_seek(HANDLE handle, kiv_off_t distance, DWORD method, kiv_off_t *newpos) noexcept;

// The size of an open file.
kiv_status_t handle_size(HANDLE handle, kiv_off_t *size) noexcept;

// Wait times in milliseconds for overlapped transfers, from the object's
// timeout in microseconds. A read waits for ever only on the timeout -1
// ("block"), a write on any negative one; other negative read timeouts
// poll, as 0 does.
inline DWORD read_wait_ms(kiv_interval_time_t timeout) noexcept {
    return timeout == -1 ? INFINITE : wait_ms_from_us(timeout);
}
inline DWORD write_wait_ms(kiv_interval_time_t timeout) noexcept {
    return timeout < 0 ? INFINITE : wait_ms_from_us(timeout);
}

// Sets the offset of the object's overlapped record.
inline void overlapped_at(OVERLAPPED *ov, kiv_off_t pos) noexcept {
    ov->Offset = static_cast<DWORD>(static_cast<kiv_uint64_t>(pos));
    ov->OffsetHigh = static_cast<DWORD>(static_cast<kiv_uint64_t>(pos) >> 32);
}

// File information from a directory entry, as directory reads report it:
// the facts the entry itself holds (the record is zeroed first), and then,
// for wanted facts beyond those, a lookup by the entry's wide full name
// (KIV_INCOMPLETE when some could not be had).
void finfo_from_find_data(kiv_finfo_t *finfo, const WIN32_FIND_DATAW &data, kiv_int32_t wanted) noexcept;
kiv_status_t finfo_more_by_wide_name(kiv_finfo_t *finfo, const wchar_t *wname, kiv_int32_t wanted) noexcept;

// Pipes (pipe.cpp, pipe_pair.cpp, socket_pipe.cpp).

// A pipe end in pool with no handle yet: unbuffered, waiting (timeout -1),
// no pushed-back byte.
inline kiv_file_t *pipe_end_alloc(kiv_pool_t *pool) noexcept {
    auto *end = static_cast<kiv_file_t *>(kiv_pcalloc(pool, sizeof(kiv_file_t)));
    if (end == nullptr) {
        report_nomem(pool);
    } else {
        end->pool = pool;
        end->is_pipe = 1;
        end->unget_char = -1;
        end->timeout = -1;
        end->handle = INVALID_HANDLE_VALUE;
    }
    return end;
}

}  // namespace kiv
