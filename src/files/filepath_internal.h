// What the path logic asks of the system, and the character rules it
// shares with the rest of the files subsystem. The logic itself
// (filepath.cpp) makes no system call, so it also builds natively, where
// src/native/ answers these questions from fixed rules.
#pragma once

#include <cstddef>

#include "internal/unicode_path.h"
#include "kiv_errno.h"
#include "kiv_files.h"
#include "kiv_pools.h"

namespace kiv {

// Limit of every path built or read back: 259 bytes, terminator included.
constexpr std::size_t kPathMax = kPathBytes;

inline bool is_separator(char c) noexcept {
    return c == '/' || c == '\\';
}

// A byte that may appear in a file-name component.
inline bool is_fnchar(unsigned char c) noexcept {
    return (kiv_c_is_fnchar[c] & 1) != 0;
}

// KIV_SUCCESS when the system knows root ("X:/" or "\\server\share\") as
// the root of a volume, KIV_EBADPATH when it does not, or a conversion
// error.
kiv_status_t filepath_root_test(const char *root, kiv_pool_t *pool) noexcept;

// The stored form of root ("\\server\share\") as the system reports it, in
// pool.
kiv_status_t filepath_root_case(char **out, const char *root, kiv_pool_t *pool) noexcept;

// The current directory of drive letter drive, in pool, with '/' unless
// KIV_FILEPATH_NATIVE is in flags.
kiv_status_t filepath_drive_get(char **out, char drive, int flags, kiv_pool_t *pool) noexcept;

// The name under which the file system stores the last component of path,
// and whether the object is a directory or a link. A status in the
// not-found families means there is nothing to look up.
kiv_status_t filepath_stored_name(const char *path, const char **name, bool *dir_or_link,
                                  kiv_pool_t *pool) noexcept;

}  // namespace kiv
