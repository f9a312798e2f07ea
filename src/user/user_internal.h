// What the user and group lookups share: account lookups by name and by SID
// through the wide system calls (names are UTF-8 at the interface, never
// the ANSI code page), and the reading of a profile path from the registry.
#pragma once

#include "internal/win.h"
#include "kiv_errno.h"
#include "kiv_pools.h"

namespace kiv {

// The UTF-8 form of units wide units, terminated, in pool; null when they
// are not valid UTF-16.
char *user_utf8(const wchar_t *text, kiv_size_t units, kiv_pool_t *pool) noexcept;

// The SID of the account name ("name", or "system\name" / "system/name"),
// in pool.
kiv_status_t account_sid_get(PSID *sid, const char *name, kiv_pool_t *pool) noexcept;

// The account name of sid, in pool, when the SID's kind is one of those
// accepted for a user (group false) or for a group (group true); KIV_EINVAL
// for a null SID or another kind.
kiv_status_t account_name_get(char **name, PSID sid, bool group, kiv_pool_t *pool) noexcept;

// The comparison of two identities: KIV_SUCCESS, KIV_EMISMATCH, or
// KIV_EINVAL when either is null or not a valid SID.
kiv_status_t sid_compare(PSID left, PSID right) noexcept;

// Reads the string value name of an open key as a path: terminated at the
// length the registry returns (a stored value need not carry its
// terminator), REG_EXPAND_SZ expanded from the environment, converted to
// UTF-8 with every '\' turned into '/', in pool. The registry's error
// folded, KIV_ENOENT for a value of another type, or a conversion error.
kiv_status_t profile_path_read(char **out, HKEY key, const wchar_t *name, kiv_pool_t *pool) noexcept;

}  // namespace kiv
