// Users: the current process's identity, accounts by name and by SID, and
// home directories from the system's profile list.
#include <cstring>

#include "internal/error.h"
#include "internal/handle.h"
#include "internal/unicode_path.h"
#include "kiv_strings.h"
#include "kiv_user.h"
#include "kiv_win32.h"
#include "user/sid_text.h"
#include "user/user_internal.h"

namespace {

// Identifies users by SID, with results allocated in the caller's pool. The current identity comes
// from the process token, while named accounts and comparisons go through the shared account
// helpers. A home directory takes the longest path: the name is resolved to a SID, the SID's text
// completes a registry key under the profile list, and the path is read from that key. Below
// KIV_WIN_NT the name itself completes the key.
constexpr char kProfileListNt[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr char kProfileList9x[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ProfileList\\";

// A block of token information in pool.
kiv_status_t token_info(void **out, HANDLE token, TOKEN_INFORMATION_CLASS what, kiv_pool_t *pool) noexcept {
    DWORD size = 0;
    // This call is expected to fail: the failure with ERROR_INSUFFICIENT_BUFFER is what delivers
    // the size for the second call.
    if (GetTokenInformation(token, what, nullptr, 0, &size)) {
        // Nothing fits in no room; an answer here is not one to trust.
        return KIV_EGENERAL;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return kiv::os_failure();
    }
    // The SID pointer inside the returned structure points into this same block, so the block must
    // live as long as the ids taken from it; the pool sees to that.
    void *block = kiv_palloc(pool, size);
    if (block == nullptr) {
        return KIV_ENOMEM;
    }
    if (!GetTokenInformation(token, what, block, size, &size)) {
        return kiv::os_failure();
    }
    *out = block;
    return KIV_SUCCESS;
}

kiv_status_t sid_key_name(char *buf, kiv_size_t bufsize, PSID sid) noexcept {
    const SID_IDENTIFIER_AUTHORITY *authority = GetSidIdentifierAuthority(sid);
    const kiv_size_t count = *GetSidSubAuthorityCount(sid);
    if (count > kiv::kSidMaxSubAuthorities) {
        return KIV_EINVAL;
    }
    kiv_uint32_t subs[kiv::kSidMaxSubAuthorities];
    for (kiv_size_t i = 0; i < count; ++i) {
        subs[i] = *GetSidSubAuthority(sid, static_cast<DWORD>(i));
    }
    return kiv::sid_text(buf, bufsize, authority->Value, subs, count);
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_uid_current(kiv_uid_t *userid, kiv_gid_t *groupid, kiv_pool_t *p) {
    *userid = nullptr;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_READ, &token)) {
        return kiv::os_failure();
    }
    const kiv::UniqueHandle owner(token);
    void *user = nullptr;
    kiv_status_t rv = token_info(&user, token, TokenUser, p);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // groupid is written only once both queries have succeeded: on any failure userid stays null
    // and groupid keeps what the caller had there.
    void *group = nullptr;
    rv = token_info(&group, token, TokenPrimaryGroup, p);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    *userid = static_cast<TOKEN_USER *>(user)->User.Sid;
    *groupid = static_cast<TOKEN_PRIMARY_GROUP *>(group)->PrimaryGroup;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_uid_get(kiv_uid_t *userid, kiv_gid_t *groupid, const char *username, kiv_pool_t *p) {
    PSID sid = nullptr;
    const kiv_status_t rv = kiv::account_sid_get(&sid, username, p);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    *userid = sid;
    *groupid = nullptr;
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_uid_name_get(char **username, kiv_uid_t userid, kiv_pool_t *p) {
    // With false, a user SID is accepted, and so are alias and well-known group SIDs; other kinds
    // give KIV_EINVAL.
    return kiv::account_name_get(username, userid, false, p);
}

KIV_DECLARE(kiv_status_t) kiv_uid_compare(kiv_uid_t left, kiv_uid_t right) {
    return kiv::sid_compare(left, right);
}

KIV_DECLARE(kiv_status_t) kiv_uid_homepath_get(char **dirname, const char *username, kiv_pool_t *p) {
    // Sized by the NT prefix, the longer of the two. Its sizeof counts a terminator, which the SID
    // text overwrites, so 201 bytes remain there, one more than the 200 that sid_text demands.
    char key[sizeof kProfileListNt + kiv::kSidTextBytes];
    if (kiv_os_level < KIV_WIN_NT) {
        std::memcpy(key, kProfileList9x, sizeof kProfileList9x);
        kiv_cpystrn(key + sizeof kProfileList9x - 1, username, sizeof key - (sizeof kProfileList9x - 1));
    } else {
        kiv_uid_t uid = nullptr;
        kiv_gid_t gid = nullptr;
        kiv_status_t rv = kiv_uid_get(&uid, &gid, username, p);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        std::memcpy(key, kProfileListNt, sizeof kProfileListNt);
        rv = sid_key_name(key + sizeof kProfileListNt - 1, kiv::kSidTextBytes, uid);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    }
    wchar_t *wkey = nullptr;
    if (kiv::utf8_to_wide(&wkey, key, std::strlen(key), p) != KIV_SUCCESS) {
        return KIV_EINVAL;
    }
    HKEY profile;
    const LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wkey, 0, KEY_QUERY_VALUE, &profile);
    if (r != ERROR_SUCCESS) {
        return KIV_FROM_OS_ERROR(static_cast<DWORD>(r));
    }
    const kiv_status_t rv = kiv::profile_path_read(dirname, profile, L"ProfileImagePath", p);
    // The key is closed whether or not the read succeeded; the path lives in the pool and does not
    // depend on it.
    RegCloseKey(profile);
    return rv;
}

}  // extern "C"
