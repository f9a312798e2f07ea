// Native stand-ins for the system side of path names, so that the path
// logic can run under the sanitizers and the fuzzer: every ASCII letter is
// a drive, every well-formed UNC root exists in the case given, each drive's
// current directory is "<drive>:/cwd", and no component exists on disk.
#include <cctype>
#include <cstring>

#include "files/filepath_internal.h"
#include "kiv_filepath.h"
#include "kiv_strings.h"

namespace kiv {

kiv_status_t filepath_root_test(const char *root, kiv_pool_t *) noexcept {
    if (root[0] != '\0' && root[1] == ':') {
        return std::isalpha(static_cast<unsigned char>(root[0])) ? KIV_SUCCESS : KIV_EBADPATH;
    }
    return KIV_SUCCESS;
}

kiv_status_t filepath_root_case(char **out, const char *root, kiv_pool_t *pool) noexcept {
    *out = kiv_pstrdup(pool, root);
    return *out != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
}

kiv_status_t filepath_drive_get(char **out, char drive, int flags, kiv_pool_t *pool) noexcept {
    const char cwd[] = {drive, ':', (flags & KIV_FILEPATH_NATIVE) ? '\\' : '/', 'c', 'w', 'd', '\0'};
    *out = kiv_pstrdup(pool, cwd);
    return *out != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
}

kiv_status_t filepath_stored_name(const char *, const char **, bool *, kiv_pool_t *) noexcept {
    return KIV_ENOENT;
}

}  // namespace kiv

extern "C" kiv_status_t kiv_filepath_get(char **path, kiv_int32_t flags, kiv_pool_t *pool) {
    return kiv::filepath_drive_get(path, 'C', flags, pool);
}

extern "C" kiv_status_t kiv_filepath_set(const char *, kiv_pool_t *) {
    return KIV_ENOTIMPL;
}
