// Finding a directory in which temporary files can be made.
#include <cstring>
#include <initializer_list>

#include "internal/unicode_path.h"
#include "internal/win.h"
#include "kiv_env.h"
#include "kiv_filepath.h"
#include "kiv_strings.h"
#include "kiv_tempfile.h"

namespace {

using kiv::kPathBytes;
using kiv::kPathUnits;

// A directory is usable when a probe file can be made in it and written;
// the probe is deleted when it is closed.
bool test_tempdir(const char *dir, kiv_pool_t *pool) noexcept {
    char *probe = kiv_pstrcat(pool, dir, "/kiv-tmp.XXXXXX", static_cast<char *>(nullptr));
    if (probe == nullptr) {
        return false;
    }
    kiv_file_t *file = nullptr;
    if (kiv_file_mktemp(&file, probe, 0, pool) != KIV_SUCCESS) {
        return false;
    }
    const kiv_status_t put = kiv_file_putc('!', file);
    const kiv_status_t closed = kiv_file_close(file);
    return put == KIV_SUCCESS && closed == KIV_SUCCESS;
}

// The system's temporary path without its trailing separator (a root keeps
// it), or null.
const char *system_temp_path(kiv_pool_t *pool) noexcept {
    wchar_t wide[kPathUnits];
    const DWORD n = GetTempPathW(kPathUnits, wide);
    if (n == 0 || n >= kPathUnits) {
        return nullptr;
    }
    char utf8[kPathBytes];
    if (kiv::unicode_to_utf8_path(utf8, sizeof(utf8), wide) != KIV_SUCCESS) {
        return nullptr;
    }
    kiv_size_t len = std::strlen(utf8);
    if (len > 1 && (utf8[len - 1] == '\\' || utf8[len - 1] == '/') && utf8[len - 2] != ':') {
        utf8[--len] = '\0';
    }
    return kiv_pstrdup(pool, utf8);
}

}  // namespace

extern "C" KIV_DECLARE(kiv_status_t) kiv_temp_dir_get(const char **temp_dir, kiv_pool_t *pool) {
    const char *found = nullptr;
    for (const char *name : {"TMPDIR", "TMP", "TEMP"}) {
        char *value = nullptr;
        if (kiv_env_get(&value, name, pool) == KIV_SUCCESS && value[0] != '\0' &&
            std::strlen(value) < kPathBytes && test_tempdir(value, pool)) {
            found = value;
            break;
        }
    }
    // The system's own answer comes before the fixed guesses.
    if (found == nullptr) {
        const char *system = system_temp_path(pool);
        if (system != nullptr && test_tempdir(system, pool)) {
            found = system;
        }
    }
    if (found == nullptr) {
        for (const char *dir : {"C:\\TEMP", "/tmp", "/usr/tmp", "/var/tmp", "\\"}) {
            if (test_tempdir(dir, pool)) {
                found = dir;
                break;
            }
        }
    }
    if (found == nullptr) {
        char *cwd = nullptr;
        if (kiv_filepath_get(&cwd, KIV_FILEPATH_NATIVE, pool) == KIV_SUCCESS && test_tempdir(cwd, pool)) {
            found = cwd;
        }
    }
    if (found == nullptr) {
        return KIV_EGENERAL;
    }
    *temp_dir = kiv_pstrdup(pool, found);
    return *temp_dir != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
}
