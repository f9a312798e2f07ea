// Folding of system errors on failure paths.
#pragma once

#include "internal/win.h"
#include "kiv_errno.h"

namespace kiv {

// The status of a Windows call that has just failed. A failure whose last
// error is 0 must never read as success, so it becomes KIV_EGENERAL. Call it
// on the line after the failing call, before anything else can reset the
// last error.
inline kiv_status_t os_failure() noexcept {
    const DWORD e = GetLastError();
    return e == 0 ? KIV_EGENERAL : KIV_FROM_OS_ERROR(e);
}

// The same for Winsock calls.
inline kiv_status_t net_failure() noexcept {
    const int e = WSAGetLastError();
    return e == 0 ? KIV_EGENERAL : KIV_FROM_OS_ERROR(e);
}

// Folds an error number already read; 0 becomes KIV_EGENERAL.
inline kiv_status_t failure_from(DWORD e) noexcept {
    return e == 0 ? KIV_EGENERAL : KIV_FROM_OS_ERROR(e);
}

}  // namespace kiv
