// Security attributes that admit the current user only: the owner is the
// user of the calling thread's token (or the process's, when the thread
// does not impersonate), and the DACL grants that user full access and
// nobody else anything. The DACL is protected, so a containing directory's
// inheritable ACEs do not widen it. Used for temporary files and for the
// named pipes behind anonymous pipe pairs.
#pragma once

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/win.h"
#include "kiv_errno.h"

namespace kiv {

class CurrentUserOnly {
public:
    kiv_status_t init() noexcept {
        HANDLE raw = nullptr;
        if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) {
            if (GetLastError() != ERROR_NO_TOKEN) {
                return os_failure();
            }
            if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
                return os_failure();
            }
        }
        const UniqueHandle token(raw);
        DWORD needed = 0;
        if (!GetTokenInformation(token.get(), TokenUser, user_, sizeof(user_), &needed)) {
            return os_failure();
        }
        PSID sid = reinterpret_cast<TOKEN_USER *>(user_)->User.Sid;
        auto *acl = reinterpret_cast<ACL *>(acl_);
        if (!InitializeAcl(acl, sizeof(acl_), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
            !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorOwner(&sd_, sid, FALSE) ||
            !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return os_failure();
        }
        sa_.nLength = sizeof(sa_);
        sa_.lpSecurityDescriptor = &sd_;
        sa_.bInheritHandle = FALSE;
        return KIV_SUCCESS;
    }
    SECURITY_ATTRIBUTES *get() noexcept { return &sa_; }

private:
    // A TOKEN_USER with the largest SID there is, and an ACL of one ACE for it.
    alignas(8) unsigned char user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char acl_[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
};

}  // namespace kiv
