// Temporary files: unique names from a template, each file created anew
// with a descriptor that lets only the current user in.
#include "files/file_internal.h"

#include <cstdlib>
#include <cstring>

#include "internal/current_user_only.h"
#include "internal/error.h"
#include "internal/handle.h"
#include "kiv_random.h"
#include "kiv_strings.h"
#include "kiv_tempfile.h"
#include "kiv_time.h"

namespace {

constexpr char kPadchar[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr unsigned kPadcharCount = sizeof(kPadchar) - 1;

constexpr kiv_int32_t kDefaultFlags =
    KIV_FOPEN_READ | KIV_FOPEN_WRITE | KIV_FOPEN_CREATE | KIV_FOPEN_EXCL | KIV_FOPEN_DELONCLOSE;

// The seed of the C run time's generator, set on first use; only needed
// when the system's random source fails.
kiv_uint32_t randseed = 0;

char fallback_char() noexcept {
    if (randseed == 0) {
        randseed = static_cast<kiv_uint32_t>(kiv_time_now());
        std::srand(randseed);
    }
    return kPadchar[static_cast<unsigned>(std::rand()) % kPadcharCount];
}

// Fills [start, end) with name characters. Bytes of 248 and above are
// drawn again, so that each of the 62 characters is equally likely.
void random_name(char *start, char *end) noexcept {
    unsigned char bytes[64];
    std::size_t have = 0;
    std::size_t used = 0;
    bool system_ok = true;
    for (char *p = start; p < end;) {
        if (!system_ok) {
            *p++ = fallback_char();
            continue;
        }
        if (used == have) {
            if (kiv_generate_random_bytes(bytes, sizeof(bytes)) != KIV_SUCCESS) {
                system_ok = false;
                continue;
            }
            have = sizeof(bytes);
            used = 0;
        }
        const unsigned char b = bytes[used++];
        if (b < 4 * kPadcharCount) {
            *p++ = kPadchar[b % kPadcharCount];
        }
    }
}

// Checks that the directory part of the template (up to its last '/') is a
// directory.
kiv_status_t check_directory(char *templ, char *start, kiv_pool_t *pool) noexcept {
    for (char *p = start; p > templ; --p) {
        if (p[-1] != '/') {
            continue;
        }
        char *slash = p - 1;
        // A template in the root ("/nameXXXXXX") asks about the root itself.
        const bool root = slash == templ;
        const char saved = slash[1];
        if (root) {
            slash[1] = '\0';
        } else {
            *slash = '\0';
        }
        kiv_finfo_t finfo;
        const kiv_status_t rv = kiv_stat(&finfo, templ, KIV_FINFO_TYPE, pool);
        if (root) {
            slash[1] = saved;
        } else {
            *slash = '/';
        }
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        return finfo.filetype == KIV_DIR ? KIV_SUCCESS : KIV_ENOTDIR;
    }
    return KIV_SUCCESS;
}

// Moves the run [start, end) on to the next name, like an odometer whose
// leftmost character is the least significant, wrapping from the last name
// to the first. False once the run is back at first, the name it started
// from: every name of the pattern has then been tried. The start is random,
// so an odometer that stopped at the last name would leave the names below
// the start untried.
bool next_name(char *start, char *end, const char *first) noexcept {
    for (char *p = start; p < end; ++p) {
        const char *at = std::strchr(kPadchar, *p);
        if (at != nullptr && at[1] != '\0') {
            *p = at[1];
            break;
        }
        *p = kPadchar[0];
    }
    return std::memcmp(start, first, static_cast<std::size_t>(end - start)) != 0;
}

kiv_status_t gettemp(char *templ, kiv_file_t **fp, kiv_int32_t flags, kiv_pool_t *pool) noexcept {
    if (*templ == '\0') {
        return KIV_EINVAL;
    }
    char *end = templ + std::strlen(templ);
    char *start = end;
    while (start > templ && start[-1] == 'X') {
        --start;
    }
    random_name(start, end);
    if (const kiv_status_t rv = check_directory(templ, start, pool); rv != KIV_SUCCESS) {
        return rv;
    }
    kiv::CurrentUserOnly security;
    SECURITY_ATTRIBUTES *sa = nullptr;
    if (kiv_os_level >= KIV_WIN_NT) {
        if (const kiv_status_t rv = security.init(); rv != KIV_SUCCESS) {
            return rv;
        }
        sa = security.get();
    }
    char *first = kiv_pstrndup(pool, start, static_cast<kiv_size_t>(end - start));
    if (first == nullptr) {
        return KIV_ENOMEM;
    }
    for (;;) {
        const kiv_status_t rv = kiv::file_open(fp, templ, flags, sa, pool);
        if (rv == KIV_SUCCESS || !KIV_STATUS_IS_EEXIST(rv)) {
            return rv;
        }
        if (!next_name(start, end, first)) {
            return KIV_EINVAL;
        }
    }
}

}  // namespace

extern "C" KIV_DECLARE(kiv_status_t)
    kiv_file_mktemp(kiv_file_t **fp, char *templ, kiv_int32_t flags, kiv_pool_t *pool) {
    // A name someone else has created must never be opened: the file is
    // always made anew.
    flags = flags == 0 ? kDefaultFlags : flags | KIV_FOPEN_CREATE | KIV_FOPEN_EXCL;
    return gettemp(templ, fp, flags, pool);
}
