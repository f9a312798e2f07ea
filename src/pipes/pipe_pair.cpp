// The two handles of an anonymous pipe: a named pipe under a name nobody
// can guess, that only the current user can create or reach, from this
// machine only, whose single instance has the write end as its one client.
#include "files/file_internal.h"
#include "pipes/pipe_internal.h"
// After the Windows umbrella header, which it needs.
#include <ntsecapi.h>

#include <atomic>
#include <cstdio>

#include "internal/current_user_only.h"
#include "internal/error.h"
#include "internal/handle.h"

namespace {

// Pipes made by this process so far: a part of each pipe name. Atomic, so
// that two threads creating pipes at once never pick the same name.
std::atomic<kiv_uint32_t> pipe_counter{0};

constexpr DWORD kPipeBufferSize = 65536;

// How often a pipe is tried again under a new name when its name turns out
// to be taken, or another client got to it first: both only happen when
// someone is interfering, so a few attempts are plenty.
constexpr int kPipeAttempts = 4;

// Errors of CreateNamedPipe with FILE_FLAG_FIRST_PIPE_INSTANCE that mean the
// name already exists (Windows says ERROR_ACCESS_DENIED, Wine
// ERROR_PIPE_BUSY).
bool name_taken(kiv_status_t rv) noexcept {
    return rv == KIV_FROM_OS_ERROR(ERROR_ACCESS_DENIED) || rv == KIV_FROM_OS_ERROR(ERROR_PIPE_BUSY);
}

// Makes the pair under the given name.
kiv_status_t pipe_pair_create_named(const char *name, bool read_overlapped, bool write_overlapped,
                                    HANDLE *read_end, HANDLE *write_end) noexcept {
    kiv::CurrentUserOnly security;
    kiv_status_t rv = security.init();
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    DWORD open_mode = PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE;
    if (read_overlapped) {
        open_mode |= FILE_FLAG_OVERLAPPED;
    }
    DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    if (kiv_os_level >= KIV_WIN_VISTA) {
        pipe_mode |= PIPE_REJECT_REMOTE_CLIENTS;
    }
    kiv::UniqueHandle rd(
        CreateNamedPipeA(name, open_mode, pipe_mode, 1, 0, kPipeBufferSize, 1, security.get()));
    if (!rd) {
        return kiv::os_failure();
    }
    // The write end is opened by name: with one instance allowed, success
    // means the pipe's only client is this handle.
    SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    kiv::UniqueHandle wr(CreateFileA(name, GENERIC_WRITE, 0, &plain, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | (write_overlapped ? FILE_FLAG_OVERLAPPED : 0),
                                     nullptr));
    if (!wr) {
        return kiv::os_failure();
    }
    *read_end = rd.release();
    *write_end = wr.release();
    return KIV_SUCCESS;
}

}  // namespace

namespace kiv {

kiv_status_t pipe_pair_create(bool read_overlapped, bool write_overlapped, HANDLE *read_end,
                              HANDLE *write_end) noexcept {
    kiv_status_t rv = KIV_SUCCESS;
    for (int attempt = 0; attempt < kPipeAttempts; ++attempt) {
        // The random part keeps the name from being guessed ahead of time;
        // the first-instance flag makes a name someone holds already fail
        // instead of joining their pipe.
        kiv_uint32_t random[2] = {0, 0};
        if (!RtlGenRandom(random, sizeof(random))) {
            return os_failure();
        }
        char name[96];
        std::snprintf(name, sizeof(name), "\\\\.\\pipe\\kiv-pipe-%lu.%lu.%08lx%08lx",
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(pipe_counter.fetch_add(1, std::memory_order_relaxed)),
                      static_cast<unsigned long>(random[0]), static_cast<unsigned long>(random[1]));
        rv = pipe_pair_create_named(name, read_overlapped, write_overlapped, read_end, write_end);
        // A name that is taken, or a pipe that another client reached
        // first (busy for the write end), is tried again under a new name.
        if (!name_taken(rv)) {
            return rv;
        }
    }
    return rv;
}

}  // namespace kiv
