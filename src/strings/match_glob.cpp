// Directory globbing: the names in one directory that match a pattern.
#include <cstring>

#include "kiv_dir.h"
#include "kiv_fnmatch.h"
#include "kiv_strings.h"

extern "C" KIV_DECLARE(kiv_status_t)
    kiv_match_glob(const char *pattern, kiv_array_header_t **result, kiv_pool_t *pool) {
    const char *sep = std::strrchr(pattern, '/');
    if (sep == nullptr) {
        sep = std::strrchr(pattern, '\\');
    }
    const char *dirname = ".";
    const char *name_pattern = pattern;
    if (sep != nullptr) {
        // A separator that is the root itself ("/x*", "c:/x*") stays with
        // the directory: without it the listing would be of the current
        // directory (of the drive). It is written as '/', which the listing
        // takes as the end of the directory name as it stands.
        const kiv_size_t n = static_cast<kiv_size_t>(sep - pattern);
        if (n == 0 || pattern[n - 1] == ':') {
            char *root = kiv_pstrndup(pool, pattern, n + 1);
            if (root != nullptr) {
                root[n] = '/';
            }
            dirname = root;
        } else {
            dirname = kiv_pstrndup(pool, pattern, n);
        }
        name_pattern = sep + 1;
    }
    *result = kiv_array_make(pool, 0, static_cast<int>(sizeof(char *)));
    if (dirname == nullptr || *result == nullptr) {
        return KIV_ENOMEM;
    }
    kiv_dir_t *dir = nullptr;
    if (const kiv_status_t rv = kiv_dir_open(&dir, dirname, pool); rv != KIV_SUCCESS) {
        return rv;
    }
    kiv_finfo_t finfo;
    while (kiv_dir_read(&finfo, KIV_FINFO_NAME, dir) == KIV_SUCCESS) {
        if (kiv_fnmatch(name_pattern, finfo.name, 0) != 0) {
            continue;
        }
        char **slot = static_cast<char **>(kiv_array_push(*result));
        if (slot == nullptr) {
            break;
        }
        *slot = kiv_pstrdup(pool, finfo.name);
    }
    kiv_dir_close(dir);
    return KIV_SUCCESS;
}
