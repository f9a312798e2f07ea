// Environment variables in UTF-8 over the system's wide environment.
#include <stdint.h>
#include <string.h>

#include "internal/error.h"
#include "kiv_env.h"
#include "kiv_strings.h"
#include "kiv_utf8.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(kiv_uint16_t), "the wide system calls take UCS-2 words");

// Room for a variable name in UCS-2 units, terminator included.
constexpr kiv_size_t kNameUnits = 259;

// How often kiv_env_get asks again when the value grows between the call
// that sizes the buffer and the call that fills it.
constexpr int kFetchAttempts = 8;

kiv_status_t widen_envvar_name(wchar_t *buffer, kiv_size_t buflen, const char *name) {
    if (name == nullptr) {
        return KIV_EINVAL;
    }
    kiv_size_t inbytes = strlen(name) + 1;
    kiv_size_t outwords = buflen;
    const kiv_status_t rv =
        kiv_conv_utf8_to_ucs2(name, &inbytes, reinterpret_cast<kiv_uint16_t *>(buffer), &outwords);
    if (rv == KIV_INCOMPLETE) {
        return KIV_ENAMETOOLONG;
    }
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    // The converter stops without an error when the room runs out; a name cut
    // off there would reach the system without its terminator.
    if (inbytes != 0) {
        return KIV_ENAMETOOLONG;
    }
    return KIV_SUCCESS;
}

kiv_status_t empty_value(char **value, kiv_pool_t *pool) {
    char *text = kiv_pstrdup(pool, "");
    if (text == nullptr) {
        return KIV_ENOMEM;
    }
    *value = text;
    return KIV_SUCCESS;
}

// GetEnvironmentVariableW returns 0 both for a variable set to the empty
// string (last error untouched, hence the SetLastError(0) before each call)
// and for a failure; the last error tells them apart.
kiv_status_t zero_length_result(char **value, kiv_pool_t *pool) {
    const DWORD err = GetLastError();
    if (err == ERROR_ENVVAR_NOT_FOUND) {
        return KIV_ENOENT;
    }
    if (err != 0) {
        return kiv::failure_from(err);
    }
    return empty_value(value, pool);
}

kiv_status_t narrow_value(char **value, const wchar_t *wvalue, DWORD length, kiv_pool_t *pool) {
    kiv_size_t inwords = kiv_size_t{length} + 1;
    // Three bytes per word always suffice: a surrogate pair takes two words
    // and four bytes.
    if (inwords > SIZE_MAX / 3) {
        return KIV_ENOMEM;
    }
    kiv_size_t outbytes = 3 * inwords;
    auto *text = static_cast<char *>(kiv_palloc(pool, outbytes));
    if (text == nullptr) {
        return KIV_ENOMEM;
    }
    const kiv_status_t rv =
        kiv_conv_ucs2_to_utf8(reinterpret_cast<const kiv_uint16_t *>(wvalue), &inwords, text, &outbytes);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    *value = text;
    return KIV_SUCCESS;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t) kiv_env_get(char **value, const char *envvar, kiv_pool_t *pool) {
    wchar_t wenvvar[kNameUnits];
    kiv_status_t rv = widen_envvar_name(wenvvar, kNameUnits, envvar);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    SetLastError(0);
    DWORD size = GetEnvironmentVariableW(wenvvar, nullptr, 0);
    if (size == 0) {
        return zero_length_result(value, pool);
    }
    // Another thread may change the variable between the call that sizes the
    // buffer and the call that fills it. A result not below the buffer size
    // is the size needed now, and nothing was stored: ask again with that.
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        if (size > MAXDWORD / sizeof(wchar_t)) {
            return KIV_ENOMEM;
        }
        auto *wvalue = static_cast<wchar_t *>(kiv_palloc(pool, size * sizeof(wchar_t)));
        if (wvalue == nullptr) {
            return KIV_ENOMEM;
        }
        SetLastError(0);
        const DWORD got = GetEnvironmentVariableW(wenvvar, wvalue, size);
        if (got == 0) {
            return zero_length_result(value, pool);
        }
        if (got < size) {
            return narrow_value(value, wvalue, got, pool);
        }
        size = got;
    }
    return KIV_EAGAIN;
}

KIV_DECLARE(kiv_status_t) kiv_env_set(const char *envvar, const char *value, kiv_pool_t *pool) {
    wchar_t wenvvar[kNameUnits];
    kiv_status_t rv = widen_envvar_name(wenvvar, kNameUnits, envvar);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (value == nullptr) {
        return KIV_EINVAL;
    }
    // One word per byte always suffices: only 4-byte sequences take two.
    kiv_size_t inbytes = strlen(value) + 1;
    if (inbytes > SIZE_MAX / sizeof(wchar_t)) {
        return KIV_ENOMEM;
    }
    kiv_size_t outwords = inbytes;
    auto *wvalue = static_cast<wchar_t *>(kiv_palloc(pool, inbytes * sizeof(wchar_t)));
    if (wvalue == nullptr) {
        return KIV_ENOMEM;
    }
    rv = kiv_conv_utf8_to_ucs2(value, &inbytes, reinterpret_cast<kiv_uint16_t *>(wvalue), &outwords);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (!SetEnvironmentVariableW(wenvvar, wvalue)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t) kiv_env_delete(const char *envvar, kiv_pool_t *pool) {
    (void)pool;
    wchar_t wenvvar[kNameUnits];
    const kiv_status_t rv = widen_envvar_name(wenvvar, kNameUnits, envvar);
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (!SetEnvironmentVariableW(wenvvar, nullptr)) {
        return kiv::os_failure();
    }
    return KIV_SUCCESS;
}

}  // extern "C"
