// What the pipe files share.
#pragma once

#include "internal/win.h"
#include "kiv_errno.h"

namespace kiv {

// Makes the two handles of a pipe: the read end is the first and only
// instance of a named pipe under a fresh name that nobody can guess,
// reachable by the current user alone and from this machine only; the write
// end is its one client. Tried again under a new name a few times when the
// name is taken or another client reaches the pipe first; the system's
// error otherwise, with nothing left open.
kiv_status_t pipe_pair_create(bool read_overlapped, bool write_overlapped, HANDLE *read_end,
                              HANDLE *write_end) noexcept;

}  // namespace kiv
