// The attribute record of child processes and what the process files share.
#pragma once

#include <cstddef>

#include "internal/layout.h"
#include "internal/win.h"
#include "kiv_files.h"
#include "kiv_proc.h"

struct kiv_procattr_t {
    kiv_pool_t *pool;
    kiv_file_t *parent_in;
    kiv_file_t *child_in;
    kiv_file_t *parent_out;
    kiv_file_t *child_out;
    kiv_file_t *parent_err;
    kiv_file_t *child_err;
    char *dir;  // native form (backslashes), or null for the parent's
    kiv_int32_t cmd_type;
    kiv_int32_t detached;
    kiv_child_errfn_t child_errfn;
    kiv_int32_t error_check;
    HANDLE user_token;
    // Kept in the record's layout; children of another user get the
    // token's default security (no descriptor of our own), so both stay
    // null.
    SECURITY_ATTRIBUTES *security_attributes;
    void *security_descriptor;
};

// What the 32-bit build promises: the records are laid out as documented.
KIV_LAYOUT32(sizeof(kiv_procattr_t) == 60);
KIV_LAYOUT32(offsetof(kiv_procattr_t, dir) == 28);
KIV_LAYOUT32(offsetof(kiv_procattr_t, user_token) == 48);
KIV_LAYOUT32(sizeof(kiv_proc_t) == 24);
static_assert(offsetof(kiv_proc_t, pid) == 0);
KIV_LAYOUT32(offsetof(kiv_proc_t, handle) == 20);
KIV_LAYOUT32(sizeof(kiv_process_chain_t) == 12);

namespace kiv {

// The placeholder of a stream the child does not get: its handle is
// INVALID_HANDLE_VALUE, which the child receives as that standard handle.
extern kiv_file_t proc_no_file;

// Calls the attribute's error function, when set, with a status that is
// never 0.
void report_child_error(const kiv_procattr_t *attr, kiv_pool_t *pool, kiv_status_t status,
                        const char *description) noexcept;

}  // namespace kiv
