// Starting child processes: the program and its command line, the
// environment block, the standard handles the child inherits, and the
// creation itself, as the caller or as another user.
#include "internal/win.h"

#include <cstdlib>
#include <cstring>

#include "files/file_internal.h"
#include "internal/error.h"
#include "internal/lateload.h"
#include "internal/startup.h"
#include "internal/unicode_path.h"
#include "kiv_filepath.h"
#include "kiv_strings.h"
#include "kiv_utf8.h"
#include "kiv_win32.h"
#include "processes/cmdline.h"
#include "processes/proc_internal.h"

namespace {

bool has_handle(const kiv_file_t *f) noexcept {
    return f != nullptr && f->handle != nullptr;
}

bool is_inheritable(HANDLE h) noexcept {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Before Windows 8 console handles are not kernel handles (their two low
// bits are set); they reach a child through the console, never through an
// inherit list, which refuses them.
bool is_kernel_handle(HANDLE h) noexcept {
    const auto v = reinterpret_cast<ULONG_PTR>(h);
    return h != nullptr && h != INVALID_HANDLE_VALUE && (v & 3) != 3;
}

// The handles this child may inherit: its three standard handles, as far
// as they are inheritable kernel handles, each once.
DWORD inherit_candidates(const STARTUPINFOW &si, HANDLE (&list)[3]) noexcept {
    const HANDLE std_handles[3] = {si.hStdInput, si.hStdOutput, si.hStdError};
    DWORD n = 0;
    for (HANDLE h : std_handles) {
        if (!is_kernel_handle(h) || !is_inheritable(h)) {
            continue;
        }
        bool seen = false;
        for (DWORD i = 0; i < n; ++i) {
            seen = seen || list[i] == h;
        }
        if (!seen) {
            list[n++] = h;
        }
    }
    return n;
}

// The explicit inherit list of a creation, where the system has one.
class InheritList {
public:
    ~InheritList() {
        if (list_ != nullptr) {
            kiv::kiv_winapi_DeleteProcThreadAttributeList(list_);
        }
    }
    InheritList() = default;
    InheritList(const InheritList &) = delete;
    InheritList &operator=(const InheritList &) = delete;

    static bool supported() noexcept {
        return kiv::kiv_winapi_ld_InitializeProcThreadAttributeList() &&
               kiv::kiv_winapi_ld_UpdateProcThreadAttribute() &&
               kiv::kiv_winapi_ld_DeleteProcThreadAttributeList();
    }

    // Makes the list of the count handles (at least one) in pool.
    kiv_status_t make(HANDLE *handles, DWORD count, kiv_pool_t *pool) noexcept {
        SIZE_T size = 0;
        // The first call only reports the size: it fails with
        // ERROR_INSUFFICIENT_BUFFER by design.
        kiv::kiv_winapi_InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) {
            return kiv::os_failure();
        }
        auto *list =
            static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(kiv_pcalloc(pool, static_cast<kiv_size_t>(size)));
        if (list == nullptr) {
            return KIV_ENOMEM;
        }
        if (!kiv::kiv_winapi_InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return kiv::os_failure();
        }
        list_ = list;
        if (!kiv::kiv_winapi_UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                       count * sizeof(HANDLE), nullptr, nullptr)) {
            return kiv::os_failure();
        }
        return KIV_SUCCESS;
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const noexcept { return list_; }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The standard handles of a child, set up under proc_lock and put back
// when it leaves scope.
class StdHandles {
public:
    explicit StdHandles(kiv_procattr_t *attr) noexcept : attr_(attr) {}
    StdHandles(const StdHandles &) = delete;
    StdHandles &operator=(const StdHandles &) = delete;
    ~StdHandles() { restore(); }

    // Fills the startup record: every stream the attribute redirects gets
    // the child's handle, made inheritable; the others get the parent's
    // own standard handle. A parent handle that is replaced loses its
    // inheritance for the time of the creation, so this child cannot
    // inherit it as well.
    void prepare(STARTUPINFOW &si) noexcept {
        kiv_file_t *const child[3] = {attr_->child_in, attr_->child_out, attr_->child_err};
        if (!has_handle(child[0]) && !has_handle(child[1]) && !has_handle(child[2])) {
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
            si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
            return;
        }
        si.dwFlags |= STARTF_USESTDHANDLES;
        const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        HANDLE *slot[3] = {&si.hStdInput, &si.hStdOutput, &si.hStdError};
        for (int i = 0; i < 3; ++i) {
            HANDLE h = GetStdHandle(which[i]);
            if (has_handle(child[i])) {
                if (is_kernel_handle(h) && is_inheritable(h) &&
                    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0)) {
                    parent_[i] = h;
                }
                h = child[i]->handle;
                if (h != INVALID_HANDLE_VALUE &&
                    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
                    child_[i] = h;
                }
            }
            *slot[i] = h;
        }
    }

    // After a successful creation the child's handles are closed by the
    // caller; after a failure they stay open in the attribute and must not
    // be left inheritable for children started by anyone else.
    void keep_child_handles() noexcept {
        for (HANDLE &h : child_) {
            h = nullptr;
        }
    }

private:
    void restore() noexcept {
        const DWORD saved = GetLastError();
        for (int i = 0; i < 3; ++i) {
            if (parent_[i] != nullptr) {
                SetHandleInformation(parent_[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
                parent_[i] = nullptr;
            }
            if (child_[i] != nullptr) {
                SetHandleInformation(child_[i], HANDLE_FLAG_INHERIT, 0);
                child_[i] = nullptr;
            }
        }
        SetLastError(saved);
    }

    kiv_procattr_t *attr_;
    HANDLE parent_[3] = {nullptr, nullptr, nullptr};
    HANDLE child_[3] = {nullptr, nullptr, nullptr};
};

class ProcLock {
public:
    ProcLock() noexcept { EnterCriticalSection(&kiv::proc_lock); }
    ~ProcLock() { LeaveCriticalSection(&kiv::proc_lock); }
    ProcLock(const ProcLock &) = delete;
    ProcLock &operator=(const ProcLock &) = delete;
};

struct Creation {
    wchar_t *program = nullptr;
    wchar_t *line = nullptr;
    wchar_t *dir = nullptr;
    void *env = nullptr;
    DWORD flags = 0;
};

// Runs the creation under proc_lock; the handles the child inherits are
// exactly its standard handles where the system takes an inherit list.
kiv_status_t create_locked(kiv_procattr_t *attr, Creation &c, PROCESS_INFORMATION *pi,
                           kiv_pool_t *pool) noexcept {
    STARTUPINFOEXW six;
    std::memset(&six, 0, sizeof(six));
    STARTUPINFOW &si = six.StartupInfo;
    si.cb = sizeof(STARTUPINFOW);
    if (attr->detached) {
        si.dwFlags |= STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
    }
    wchar_t desktop[] = L"Winsta0\\Default";

    ProcLock lock;
    StdHandles handles(attr);
    handles.prepare(si);

    BOOL inherit = TRUE;
    DWORD flags = c.flags;
    InheritList list;
    if (InheritList::supported()) {
        HANDLE candidates[3];
        const DWORD n = inherit_candidates(si, candidates);
        if (n == 0) {
            inherit = FALSE;
        } else {
            const kiv_status_t rv = list.make(candidates, n, pool);
            if (rv != KIV_SUCCESS) {
                return rv;
            }
            six.lpAttributeList = list.get();
            si.cb = sizeof(STARTUPINFOEXW);
            flags |= EXTENDED_STARTUPINFO_PRESENT;
        }
    }

    BOOL ok;
    kiv_status_t rv = KIV_SUCCESS;
    if (attr->user_token != nullptr) {
        si.lpDesktop = desktop;
        if (!ImpersonateLoggedOnUser(attr->user_token)) {
            rv = kiv::os_failure();
            CloseHandle(attr->user_token);
            attr->user_token = nullptr;
            return rv;
        }
        ok = CreateProcessAsUserW(attr->user_token, c.program, c.line, attr->security_attributes, nullptr,
                                  inherit, flags, c.env, c.dir, &si, pi);
        if (!ok) {
            rv = kiv::os_failure();
        }
        RevertToSelf();
    } else {
        ok = CreateProcessW(c.program, c.line, nullptr, nullptr, inherit, flags, c.env, c.dir, &si, pi);
        if (!ok) {
            rv = kiv::os_failure();
        }
    }
    if (ok) {
        handles.keep_child_handles();
    }
    return rv;
}

void close_child_stream(kiv_file_t *&f) noexcept {
    if (f != nullptr && f != &kiv::proc_no_file) {
        kiv_file_close(f);
    }
    f = nullptr;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_proc_create(kiv_proc_t *proc, const char *progname, const char *const *args, const char *const *env,
                kiv_procattr_t *attr, kiv_pool_t *pool) {
    proc->in = attr->parent_in;
    proc->out = attr->parent_out;
    proc->err = attr->parent_err;
    // Without a program there is nothing to quote or search for; refuse it
    // before any of the name handling reads through the pointer.
    if (progname == nullptr) {
        kiv::report_child_error(attr, pool, KIV_EINVAL, "no program name");
        return KIV_EINVAL;
    }

    Creation c;
    if (attr->detached && kiv_os_level >= KIV_WIN_NT) {
        c.flags |= DETACHED_PROCESS;
    }

    // A shell command's text with white space in it ("dir /b x") is the
    // caller's command line for the interpreter: it is used as written.
    const bool command_text = kiv::is_command_text(progname, attr->cmd_type);
    const char *program = command_text ? progname : kiv::unquote_program(progname, pool);
    if (program == nullptr) {
        return KIV_ENOMEM;
    }
    char *merged = nullptr;
    if (attr->cmd_type == KIV_PROGRAM || attr->cmd_type == KIV_PROGRAM_ENV) {
        const kiv_status_t rv = kiv_filepath_merge(&merged, attr->dir, program, KIV_FILEPATH_NATIVE, pool);
        if (rv != KIV_SUCCESS) {
            kiv::report_child_error(attr, pool, rv,
                                    attr->dir != nullptr
                                        ? kiv_pstrcat(pool, "filepath_merge failed.", " currdir: ", attr->dir,
                                                      " progname: ", program, nullptr)
                                        : kiv_pstrcat(pool, "filepath_merge failed.", " currdir: ", nullptr));
            return rv;
        }
        program = merged;
    } else if (!command_text &&
               kiv_filepath_merge(&merged, "", program, KIV_FILEPATH_NATIVE, pool) == KIV_SUCCESS) {
        program = merged;
    }

    kiv::CommandLine cmd;
    kiv_status_t rv =
        kiv::build_command_line(&cmd, program, args, attr->cmd_type, std::getenv("COMSPEC"), pool);
    if (rv != KIV_SUCCESS) {
        kiv::report_child_error(attr, pool, rv, cmd.error);
        return rv;
    }

    if (env != nullptr && attr->cmd_type != KIV_PROGRAM_ENV && attr->cmd_type != KIV_SHELLCMD_ENV) {
        kiv_uint16_t *block = nullptr;
        const char *bad = nullptr;
        rv = kiv::build_environment(&block, env, &bad, pool);
        if (rv != KIV_SUCCESS) {
            if (bad != nullptr) {
                kiv::report_child_error(
                    attr, pool, rv,
                    *bad == '\0'
                        ? "empty string in the environment list"
                        : kiv_pstrcat(pool, "utf8 to ucs2 conversion failed on this string: ", bad, nullptr));
            }
            return rv;
        }
        c.env = block;
        c.flags |= CREATE_UNICODE_ENVIRONMENT;
    }

    proc->command_line = cmd.line;

    if (cmd.program != nullptr && (rv = kiv::utf8_to_wide(&c.program, cmd.program, pool)) != KIV_SUCCESS) {
        kiv::report_child_error(
            attr, pool, rv,
            kiv_pstrcat(pool, "utf8 to ucs2 conversion failed on progname: ", cmd.program, nullptr));
        return rv;
    }
    if ((rv = kiv::utf8_to_wide(&c.line, cmd.line, pool)) != KIV_SUCCESS) {
        kiv::report_child_error(
            attr, pool, rv,
            kiv_pstrcat(pool, "utf8 to ucs2 conversion failed on cmdline: ", cmd.line, nullptr));
        return rv;
    }
    if (attr->dir != nullptr && (rv = kiv::utf8_to_wide(&c.dir, attr->dir, pool)) != KIV_SUCCESS) {
        kiv::report_child_error(
            attr, pool, rv,
            kiv_pstrcat(pool, "utf8 to ucs2 conversion failed on currdir: ", attr->dir, nullptr));
        return rv;
    }

    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof(pi));
    rv = create_locked(attr, c, &pi, pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }

    proc->handle = pi.hProcess;
    proc->pid = static_cast<kiv_int32_t>(pi.dwProcessId);
    // The child holds its own copies of its ends now.
    close_child_stream(attr->child_in);
    close_child_stream(attr->child_out);
    close_child_stream(attr->child_err);
    CloseHandle(pi.hThread);
    return KIV_SUCCESS;
}

}  // extern "C"
