// UTF-8 paths to the wide names of the Win32 file calls and back, the
// safe-name test, and wide copies of UTF-8 text in pools. Pure logic: no system calls, so the rules can be
// checked on any host.
#include "internal/unicode_path.h"

#include <cstring>

#include "kiv_files.h"
#include "kiv_pools.h"
#include "kiv_utf8.h"

namespace {

// Paths longer than this (terminator included) need the long-name prefix:
// without it CreateDirectoryW refuses names that leave no room for an 8.3
// file name below MAX_PATH.
constexpr kiv_size_t kLongPathBytes = 248;

constexpr bool is_separator(char c) noexcept {
    return c == '/' || c == '\\';
}

// The cast keeps bytes of 0x80 and above from becoming negative table indexes where char is
// signed.
inline bool is_fnchar(char c) noexcept {
    return (kiv_c_is_fnchar[static_cast<unsigned char>(c)] & 1) != 0;
}

constexpr bool is_ascii_letter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr kiv_uint16_t kPrefix[] = {'\\', '\\', '?', '\\'};
constexpr kiv_uint16_t kUncPrefix[] = {'\\', '\\', '?', '\\', 'U', 'N', 'C', '\\'};

// Takes no length: a terminated s is still not read past its end, because the prefixes contain no
// zero and the terminator is a mismatch.
template <kiv_size_t N>
bool starts_with(const kiv_uint16_t *s, const kiv_uint16_t (&prefix)[N]) noexcept {
    for (kiv_size_t i = 0; i < N; ++i) {
        if (s[i] != prefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace kiv {

// On failure out may already hold the prefix or part of the name, so callers must use it only
// after KIV_SUCCESS.
kiv_status_t utf8_to_unicode_path(kiv_uint16_t *out, kiv_size_t outwords, const char *in) noexcept {
    kiv_size_t inbytes = std::strlen(in) + 1;
    kiv_uint16_t *converted = out;
    kiv_size_t room = outwords;

    // The count includes the terminator: a path of 247 bytes stays plain, one of 248 qualifies for
    // a prefix. Long relative paths, and those already starting with "\\?", match neither branch
    // and are converted without one.
    if (inbytes > kLongPathBytes) {
        const kiv_uint16_t *prefix = nullptr;
        kiv_size_t prefix_len = 0;
        if (in[1] == ':' && is_separator(in[2])) {
            prefix = kPrefix;
            prefix_len = sizeof(kPrefix) / sizeof(kPrefix[0]);
        } else if (is_separator(in[0]) && is_separator(in[1]) && in[2] != '?') {
            prefix = kUncPrefix;
            prefix_len = sizeof(kUncPrefix) / sizeof(kUncPrefix[0]);
            in += 2;
            // The prefix supplies the leading separators, so "\\srv\share" becomes
            // "\\?\UNC\srv\share".
            inbytes -= 2;
        }
        if (prefix != nullptr) {
            if (room < prefix_len) {
                return KIV_ENAMETOOLONG;
            }
            std::memcpy(out, prefix, prefix_len * sizeof(kiv_uint16_t));
            converted += prefix_len;
            room -= prefix_len;
        }
    }

    kiv_size_t left = room;
    const kiv_status_t rv = kiv_conv_utf8_to_ucs2(in, &inbytes, converted, &left);
    if (rv == KIV_INCOMPLETE) {
        return KIV_EINVAL;
    }
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // Success with input left over means the output filled up first.
    if (inbytes != 0) {
        return KIV_ENAMETOOLONG;
    }
    // room - left is the number of units written. Windows does not translate '/' in "\\?\" names,
    // so the replacement matters most for prefixed paths.
    for (kiv_uint16_t *p = converted; p < converted + (room - left); ++p) {
        if (*p == '/') {
            *p = '\\';
        }
    }
    return KIV_SUCCESS;
}

kiv_status_t unicode_to_utf8_path(char *out, kiv_size_t outbytes, const kiv_uint16_t *in) noexcept {
    kiv_size_t inwords = 0;
    while (in[inwords] != 0) {
        ++inwords;
    }
    ++inwords;  // the terminator is converted too

    // The longer prefix must be tested first: it begins with the shorter one, which would turn
    // "\\?\UNC\srv\x" into "UNC\srv\x".
    if (inwords > 8 && starts_with(in, kUncPrefix)) {
        if (outbytes < 2) {
            return KIV_ENAMETOOLONG;
        }
        out[0] = '\\';
        out[1] = '\\';
        out += 2;
        outbytes -= 2;
        in += 8;
        inwords -= 8;
    } else if (inwords > 4 && starts_with(in, kPrefix)) {
        in += 4;
        inwords -= 4;
    }

    const kiv_status_t rv = kiv_conv_ucs2_to_utf8(in, &inwords, out, &outbytes);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (inwords != 0) {
        return KIV_ENAMETOOLONG;
    }
    return KIV_SUCCESS;
}

kiv_status_t test_safe_name(const char *path) noexcept {
    // "C:" and "C:name" pass as well as "C:\name". An empty path is accepted.
    if (is_ascii_letter(path[0]) && path[1] == ':') {
        path += 2;
    }
    for (; *path != '\0'; ++path) {
        if (!is_fnchar(*path) && !is_separator(*path)) {
            return (*path == '?' || *path == '*') ? KIV_EPATHWILD : KIV_EBADPATH;
        }
    }
    return KIV_SUCCESS;
}

kiv_status_t utf8_to_wide(kiv_uint16_t **out, const char *text, kiv_size_t len, kiv_pool_t *pool,
                          kiv_size_t *units) noexcept {
    // A UTF-8 byte never yields more than one UTF-16 unit; one more for the
    // terminator.
    if (len >= static_cast<kiv_size_t>(-1) / sizeof(kiv_uint16_t)) {
        return KIV_ENOMEM;
    }
    // The check above keeps both this addition and the byte count below from wrapping.
    const kiv_size_t room = len + 1;
    auto *wide = static_cast<kiv_uint16_t *>(kiv_palloc(pool, room * sizeof(kiv_uint16_t)));
    if (wide == nullptr) {
        return KIV_ENOMEM;
    }
    kiv_size_t in_left = len;
    // One unit less than was allocated, which reserves the place of the terminator written below.
    kiv_size_t out_left = len;
    kiv_status_t rv = kiv_conv_utf8_to_ucs2(text, &in_left, wide, &out_left);
    if (rv == KIV_SUCCESS && in_left != 0) {
        rv = KIV_EINVAL;
    }
    if (rv != KIV_SUCCESS) {
        // Clears the whole block, since it remains in the pool after the failure.
        std::memset(wide, 0, room * sizeof(kiv_uint16_t));
        return rv;
    }
    // For a two-byte character that gives one unit, len is 2 and out_left ends at 1, so the zero
    // goes to wide[1].
    wide[len - out_left] = 0;
    *out = wide;
    // This is the allocated size, which exceeds the units used when the text has multi-byte
    // characters.
    if (units != nullptr) {
        *units = room;
    }
    return KIV_SUCCESS;
}

kiv_status_t utf8_to_wide(kiv_uint16_t **out, const char *text, kiv_pool_t *pool,
                          kiv_size_t *units) noexcept {
    // The copy ends in two zeros, one converted and one appended: "ab" passes a len of 3 and
    // reports 4 units.
    return utf8_to_wide(out, text, std::strlen(text) + 1, pool, units);
}

}  // namespace kiv
