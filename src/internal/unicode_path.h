// Wide file names for the Win32 calls, built from the library's UTF-8 paths,
// the names of kernel objects derived from file names, and wide copies of
// UTF-8 text in pools. Every subsystem that hands a name or a text to a wide
// system call goes through here.
#pragma once

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

namespace kiv {

// The capacity, terminator included, of every wide name the library builds
// for a system call, and of the UTF-8 names it reads back.
inline constexpr kiv_size_t kPathUnits = 259;
inline constexpr kiv_size_t kPathBytes = 259;

// Converts a UTF-8 path into out (capacity outwords units, terminator
// included). Paths whose length with terminator exceeds 248 bytes get the
// long-name prefix "\\?\" in drive form (X:\...) or "\\?\UNC\" in place of
// the two leading separators of a UNC name. Every '/' becomes '\'.
// KIV_EINVAL for malformed UTF-8, KIV_ENAMETOOLONG when the wide form does
// not fit (nothing truncated is ever returned as success).
kiv_status_t utf8_to_unicode_path(kiv_uint16_t *out, kiv_size_t outwords, const char *in) noexcept;

// Converts a wide name (terminated) back to UTF-8 in out (capacity outbytes,
// terminator included), dropping a "\\?\" prefix and turning "\\?\UNC\"
// back into "\\". Backslashes stay. KIV_ENAMETOOLONG when it does not fit.
kiv_status_t unicode_to_utf8_path(char *out, kiv_size_t outbytes, const kiv_uint16_t *in) noexcept;

// Checks a path before a lookup that must not expand wildcards: after an
// optional drive letter and ':', every byte must be a file-name character or
// a separator. KIV_EPATHWILD for the first '?' or '*', KIV_EBADPATH for any
// other byte that may not appear in a name.
kiv_status_t test_safe_name(const char *path) noexcept;

// A terminated UTF-16 copy of len bytes of UTF-8 text, in pool, stored in
// *out. *units, when units is not null, receives the copy's size in units,
// its terminator included, so that a caller can wipe it. KIV_ENOMEM when
// the memory cannot be had; the converter's status (KIV_EINVAL,
// KIV_INCOMPLETE) when the text is not UTF-8; *out is then untouched and
// what was converted of the text is zeroed, so none of it stays behind.
kiv_status_t utf8_to_wide(kiv_uint16_t **out, const char *text, kiv_size_t len, kiv_pool_t *pool,
                          kiv_size_t *units = nullptr) noexcept;
// The same for a terminated text, its terminator converted with it: a
// character cut short by the terminator is malformed (KIV_EINVAL), as for
// every other conversion of a terminated text.
kiv_status_t utf8_to_wide(kiv_uint16_t **out, const char *text, kiv_pool_t *pool,
                          kiv_size_t *units = nullptr) noexcept;

#if defined(_WIN32)
// The same on the system's wide character type, which is 16 bits here.
static_assert(sizeof(wchar_t) == sizeof(kiv_uint16_t));
inline kiv_status_t utf8_to_unicode_path(wchar_t *out, kiv_size_t outwords, const char *in) noexcept {
    return utf8_to_unicode_path(reinterpret_cast<kiv_uint16_t *>(out), outwords, in);
}
inline kiv_status_t unicode_to_utf8_path(char *out, kiv_size_t outbytes, const wchar_t *in) noexcept {
    return unicode_to_utf8_path(out, outbytes, reinterpret_cast<const kiv_uint16_t *>(in));
}
inline kiv_status_t utf8_to_wide(wchar_t **out, const char *text, kiv_size_t len, kiv_pool_t *pool,
                                 kiv_size_t *units = nullptr) noexcept {
    return utf8_to_wide(reinterpret_cast<kiv_uint16_t **>(out), text, len, pool, units);
}
inline kiv_status_t utf8_to_wide(wchar_t **out, const char *text, kiv_pool_t *pool,
                                 kiv_size_t *units = nullptr) noexcept {
    return utf8_to_wide(reinterpret_cast<kiv_uint16_t **>(out), text, pool, units);
}

// The wide name of a kernel object (file mapping, mutex) for a file name, in
// pool memory: "Global\" or "Local\" first where the system has those
// namespaces, the name's tail when it is too long, and ':', '/' and '\'
// replaced by '_'. Null when the name is not valid UTF-8.
wchar_t *res_name_from_filename(const char *file, int global, kiv_pool_t *pool) noexcept;
#endif

}  // namespace kiv
