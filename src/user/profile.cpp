// A profile path read from the registry. The stored value is not trusted to
// be terminated or to fit any fixed buffer, and the expansion of environment
// references is sized by the system, then checked.
#include <cwchar>

#include "internal/error.h"
#include "internal/unicode_path.h"
#include "user/user_internal.h"

namespace {

// A value or the environment may change between the call that sizes a
// buffer and the one that fills it; a few rounds settle any real case.
constexpr int kRounds = 4;

// The value's data as a terminated wide string in pool.
kiv_status_t read_value(wchar_t **out, DWORD *type, HKEY key, const wchar_t *name,
                        kiv_pool_t *pool) noexcept {
    DWORD bytes = 0;
    LONG r = RegQueryValueExW(key, name, nullptr, type, nullptr, &bytes);
    for (int round = 0; r == ERROR_SUCCESS && round < kRounds; ++round) {
        // Room for the data, rounded up to whole units, and a terminator of
        // our own after it.
        const DWORD room = bytes + 1;
        auto *data = static_cast<wchar_t *>(kiv_pcalloc(pool, room + 2 * sizeof(wchar_t)));
        if (data == nullptr) {
            return KIV_ENOMEM;
        }
        DWORD got = room;
        r = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE *>(data), &got);
        if (r == ERROR_MORE_DATA) {
            bytes = got;
            r = ERROR_SUCCESS;
            continue;
        }
        if (r != ERROR_SUCCESS) {
            break;
        }
        if (got > room) {
            return KIV_EGENERAL;
        }
        data[got / sizeof(wchar_t)] = L'\0';
        *out = data;
        return KIV_SUCCESS;
    }
    return r == ERROR_SUCCESS ? KIV_EGENERAL : KIV_FROM_OS_ERROR(static_cast<DWORD>(r));
}

kiv_status_t expand(wchar_t **out, const wchar_t *text, kiv_pool_t *pool) noexcept {
    DWORD units = ExpandEnvironmentStringsW(text, nullptr, 0);
    for (int round = 0; round < kRounds; ++round) {
        if (units == 0) {
            return kiv::os_failure();
        }
        auto *buf = static_cast<wchar_t *>(kiv_palloc(pool, units * sizeof(wchar_t)));
        if (buf == nullptr) {
            return KIV_ENOMEM;
        }
        const DWORD need = ExpandEnvironmentStringsW(text, buf, units);
        if (need == 0) {
            return kiv::os_failure();
        }
        if (need <= units) {
            // The count includes the terminator; never trust it to be there.
            buf[need - 1] = L'\0';
            *out = buf;
            return KIV_SUCCESS;
        }
        units = need;
    }
    return KIV_EGENERAL;
}

}  // namespace

namespace kiv {

kiv_status_t profile_path_read(char **out, HKEY key, const wchar_t *name, kiv_pool_t *pool) noexcept {
    wchar_t *text = nullptr;
    DWORD type = REG_NONE;
    kiv_status_t rv = read_value(&text, &type, key, name, pool);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (type == REG_EXPAND_SZ) {
        rv = expand(&text, text, pool);
        if (rv != KIV_SUCCESS) {
            return rv;
        }
    } else if (type != REG_SZ) {
        return KIV_ENOENT;
    }
    // Each unit takes at most three bytes; the long-name prefix is dropped.
    const kiv_size_t bytes = 3 * std::wcslen(text) + 1;
    auto *path = static_cast<char *>(kiv_palloc(pool, bytes));
    if (path == nullptr) {
        return KIV_ENOMEM;
    }
    rv = unicode_to_utf8_path(path, bytes, text);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    for (char *p = path; *p != '\0'; ++p) {
        if (*p == '\\') {
            *p = '/';
        }
    }
    *out = path;
    return KIV_SUCCESS;
}

}  // namespace kiv
