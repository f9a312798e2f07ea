// Attribute records of child processes: standard streams, working
// directory, command type, detachment, the error callback and another
// user's logon.
#include "internal/win.h"

#include <cstring>

#include "files/file_internal.h"
#include "internal/error.h"
#include "internal/handle.h"
#include "internal/unicode_path.h"
#include "kiv_filepath.h"
#include "kiv_strings.h"
#include "kiv_utf8.h"
#include "kiv_win32.h"
#include "memory/cleanup.h"
#include "processes/proc_internal.h"

namespace kiv {

// Every field in order (caller_locked follows buffered).
kiv_file_t proc_no_file = {
    nullptr, INVALID_HANDLE_VALUE, 0, nullptr, -1, 0, nullptr, 0, 0, 0, -1, 0, nullptr, 0, 0, 0, 0, 0,
    nullptr};

void report_child_error(const kiv_procattr_t *attr, kiv_pool_t *pool, kiv_status_t status,
                        const char *description) noexcept {
    if (attr->child_errfn != nullptr) {
        attr->child_errfn(pool, status != KIV_SUCCESS ? status : KIV_EGENERAL,
                          description != nullptr ? description : "");
    }
}

}  // namespace kiv

namespace {

kiv_status_t attr_cleanup(void *theattr) {
    auto *attr = static_cast<kiv_procattr_t *>(theattr);
    if (attr->user_token != nullptr) {
        CloseHandle(attr->user_token);
        attr->user_token = nullptr;
    }
    return KIV_SUCCESS;
}

// Gives the child a duplicate of child_file and keeps a duplicate of
// parent_file as the parent's end, each into the existing object when there
// is one (the placeholder of a missing stream is never written to).
kiv_status_t set_stream(kiv_procattr_t *attr, kiv_file_t **child, kiv_file_t **parent, kiv_file_t *child_file,
                        kiv_file_t *parent_file) noexcept {
    kiv_status_t rv = KIV_SUCCESS;
    if (child_file != nullptr) {
        if (*child == nullptr || *child == &kiv::proc_no_file) {
            rv = kiv_file_dup(child, child_file, attr->pool);
        } else {
            rv = kiv_file_dup2(*child, child_file, attr->pool);
        }
        if (rv == KIV_SUCCESS) {
            rv = kiv_file_inherit_set(*child);
        }
    }
    if (parent_file != nullptr && rv == KIV_SUCCESS) {
        if (*parent == nullptr) {
            rv = kiv_file_dup(parent, parent_file, attr->pool);
        } else {
            rv = kiv_file_dup2(*parent, parent_file, attr->pool);
        }
    }
    return rv;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_procattr_create(kiv_procattr_t **new_attr, kiv_pool_t *pool) {
    auto *attr = static_cast<kiv_procattr_t *>(kiv_pcalloc(pool, sizeof(kiv_procattr_t)));
    if (attr == nullptr) {
        return KIV_ENOMEM;
    }
    attr->pool = pool;
    attr->cmd_type = KIV_PROGRAM;
    *new_attr = attr;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_procattr_io_set(kiv_procattr_t *attr, kiv_int32_t in, kiv_int32_t out, kiv_int32_t err) {
    kiv_status_t rv = KIV_SUCCESS;
    if (in != KIV_NO_PIPE) {
        // The child reads this pipe: its end is the read end, so the modes
        // that name the child's and the parent's end swap.
        if (in == KIV_CHILD_BLOCK) {
            in = KIV_PARENT_BLOCK;
        } else if (in == KIV_PARENT_BLOCK) {
            in = KIV_CHILD_BLOCK;
        }
        if (in == KIV_NO_FILE) {
            attr->child_in = &kiv::proc_no_file;
        } else {
            rv = kiv_file_pipe_create_ex(&attr->child_in, &attr->parent_in, in, attr->pool);
            if (rv == KIV_SUCCESS) {
                rv = kiv_file_inherit_unset(attr->parent_in);
            }
        }
    }
    if (out != KIV_NO_PIPE && rv == KIV_SUCCESS) {
        if (out == KIV_NO_FILE) {
            attr->child_out = &kiv::proc_no_file;
        } else {
            rv = kiv_file_pipe_create_ex(&attr->parent_out, &attr->child_out, out, attr->pool);
            if (rv == KIV_SUCCESS) {
                rv = kiv_file_inherit_unset(attr->parent_out);
            }
        }
    }
    if (err != KIV_NO_PIPE && rv == KIV_SUCCESS) {
        if (err == KIV_NO_FILE) {
            attr->child_err = &kiv::proc_no_file;
        } else {
            rv = kiv_file_pipe_create_ex(&attr->parent_err, &attr->child_err, err, attr->pool);
            if (rv == KIV_SUCCESS) {
                rv = kiv_file_inherit_unset(attr->parent_err);
            }
        }
    }
    return rv;
}

KIV_DECLARE(kiv_status_t)
kiv_procattr_child_in_set(kiv_procattr_t *attr, kiv_file_t *child_in, kiv_file_t *parent_in) {
    return set_stream(attr, &attr->child_in, &attr->parent_in, child_in, parent_in);
}

KIV_DECLARE(kiv_status_t)
kiv_procattr_child_out_set(kiv_procattr_t *attr, kiv_file_t *child_out, kiv_file_t *parent_out) {
    return set_stream(attr, &attr->child_out, &attr->parent_out, child_out, parent_out);
}

KIV_DECLARE(kiv_status_t)
kiv_procattr_child_err_set(kiv_procattr_t *attr, kiv_file_t *child_err, kiv_file_t *parent_err) {
    return set_stream(attr, &attr->child_err, &attr->parent_err, child_err, parent_err);
}

KIV_DECLARE(kiv_status_t) kiv_procattr_dir_set(kiv_procattr_t *attr, const char *dir) {
    char *merged = nullptr;
    const kiv_status_t rv = kiv_filepath_merge(&merged, nullptr, dir, KIV_FILEPATH_NATIVE, attr->pool);
    if (rv == KIV_SUCCESS) {
        attr->dir = merged;
    }
    return rv;
}

KIV_DECLARE(kiv_status_t) kiv_procattr_cmdtype_set(kiv_procattr_t *attr, kiv_int32_t cmd) {
    attr->cmd_type = cmd;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_procattr_detach_set(kiv_procattr_t *attr, kiv_int32_t detach) {
    attr->detached = detach;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_procattr_child_errfn_set(kiv_procattr_t *attr, kiv_child_errfn_t errfn) {
    attr->child_errfn = errfn;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_procattr_error_check_set(kiv_procattr_t *attr, kiv_int32_t chk) {
    attr->error_check = chk;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_procattr_addrspace_set(kiv_procattr_t *, kiv_int32_t) {
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_procattr_group_set(kiv_procattr_t *, const char *) {
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_procattr_user_set(kiv_procattr_t *attr, const char *username, const char *password) {
    if (kiv_os_level < KIV_WIN_NT_4) {
        return KIV_ENOTIMPL;
    }
    kiv_pool_t *pool = attr->pool;
    if (attr->user_token != nullptr) {
        kiv::report_child_error(attr, pool, KIV_EINVAL,
                                kiv_pstrcat(pool, "function called twice on username: ", username, nullptr));
        return KIV_EINVAL;
    }
    wchar_t *wuser = nullptr;
    kiv_size_t user_units = 0;
    kiv_status_t rv = kiv::utf8_to_wide(&wuser, username, pool, &user_units);
    if (rv != KIV_SUCCESS) {
        kiv::report_child_error(
            attr, pool, rv,
            kiv_pstrcat(pool, "utf8 to ucs2 conversion failed on username: ", username, nullptr));
        return rv;
    }

    // The wide password lives only as long as this call, and is wiped on
    // every way out, the failing ones included.
    wchar_t empty[1] = {L'\0'};
    wchar_t *wpass = empty;
    kiv_size_t pass_units = 0;
    kiv::ScopeGuard wipe([&] {
        if (wpass != empty && wpass != nullptr) {
            SecureZeroMemory(wpass, pass_units * sizeof(wchar_t));
        }
    });
    if (password != nullptr) {
        rv = kiv::utf8_to_wide(&wpass, password, pool, &pass_units);
        if (rv != KIV_SUCCESS) {
            // The password itself never goes into the description.
            kiv::report_child_error(attr, pool, rv, "utf8 to ucs2 conversion failed on password: ");
            return rv;
        }
    }

    HANDLE logon = nullptr;
    if (!LogonUserW(wuser, nullptr, wpass, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &logon)) {
        return kiv::os_failure();
    }
    kiv::UniqueHandle logon_token(logon);
    HANDLE primary = nullptr;
    if (!DuplicateTokenEx(logon_token.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, nullptr,
                          SecurityImpersonation, TokenPrimary, &primary)) {
        return kiv::os_failure();
    }
    kiv::UniqueHandle primary_token(primary);
    // Without its cleanup the pool would never close the token.
    if (kiv::cleanup_register(pool, attr, attr_cleanup, kiv_pool_cleanup_null) != KIV_SUCCESS) {
        return KIV_ENOMEM;
    }
    // No security descriptor of our own: the child gets the default of the
    // user's token (that user and the system), never a descriptor that
    // would let any local process open it.
    attr->user_token = primary_token.release();
    attr->security_attributes = nullptr;
    attr->security_descriptor = nullptr;
    return KIV_SUCCESS;
}

}  // extern "C"
