// UTF-8 command-line arguments and environment for applications.
#include "internal/win.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "internal/lateload.h"
#include "internal/startup.h"
#include "kiv_start.h"
#include "kiv_utf8.h"

extern "C" {
KIV_DECLARE_DATA int kiv_app_init_complete = 0;
}

namespace {

// U+FFFD, the replacement character, in UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Converts inwords units to UTF-8 at out, which must hold 3 bytes per unit
// (no character takes more per unit). A unit the converter refuses (an
// unpaired surrogate) becomes U+FFFD, so the whole input is always
// converted. Returns the bytes written.
std::size_t ucs2_to_utf8_replacing(const wchar_t *in, std::size_t inwords, char *out) noexcept {
    char *const start = out;
    std::size_t outbytes = inwords * 3;
    while (inwords > 0) {
        const std::size_t in_before = inwords;
        const std::size_t out_before = outbytes;
        const kiv_status_t rv =
            kiv_conv_ucs2_to_utf8(reinterpret_cast<const kiv_uint16_t *>(in), &inwords, out, &outbytes);
        in += in_before - inwords;
        out += out_before - outbytes;
        if (rv == KIV_SUCCESS) {
            break;
        }
        std::memcpy(out, kReplacement, 3);
        out += 3;
        outbytes -= 3;
        ++in;
        --inwords;
    }
    return static_cast<std::size_t>(out - start);
}

// Converts the environment block (NUL-terminated strings ended by an empty
// one) into a malloc'd, null-terminated array with one malloc'd string per
// variable, the shape the C run-time expects of its environment array: it
// frees and reallocates entries one by one. Returns the count, or -1 with
// *result untouched when memory cannot be had.
int warrsztoastr(const char *const **result, const wchar_t *block) noexcept {
    int count = 0;
    const wchar_t *p = block;
    while (*p != L'\0') {
        p += std::wcslen(p) + 1;
        ++count;
    }
    const std::size_t span = static_cast<std::size_t>(p - block);
    if (span > (SIZE_MAX - 1) / 3) {
        return -1;
    }
    char *text = static_cast<char *>(kiv::kiv_malloc_dbg(span * 3 + 1));
    auto **array =
        static_cast<char **>(kiv::kiv_malloc_dbg((static_cast<std::size_t>(count) + 1) * sizeof(char *)));
    if (text == nullptr || array == nullptr) {
        std::free(text);
        std::free(array);
        return -1;
    }
    ucs2_to_utf8_replacing(block, span, text);
    const char *s = text;
    for (int i = 0; i < count; ++i) {
        const std::size_t len = std::strlen(s) + 1;
        array[i] = static_cast<char *>(kiv::kiv_malloc_dbg(len));
        if (array[i] == nullptr) {
            while (i > 0) {
                std::free(array[--i]);
            }
            std::free(array);
            std::free(text);
            return -1;
        }
        std::memcpy(array[i], s, len);
        s += len;
    }
    array[count] = nullptr;
    std::free(text);
    *result = array;
    return count;
}

// argc and argv stay as they are when the system gives no command line or
// cannot split it; KIV_ENOMEM, leaving them as well, when the converted
// copy cannot be had.
kiv_status_t convert_command_line(int *argc, const char *const **argv) noexcept {
    const wchar_t *cmdline = GetCommandLineW();
    if (cmdline == nullptr) {
        return KIV_SUCCESS;
    }
    int wargc = 0;
    wchar_t **wargv = kiv::kiv_winapi_CommandLineToArgvW(cmdline, &wargc);
    if (wargv == nullptr) {
        return KIV_SUCCESS;
    }
    const char *const *args = nullptr;
    const int n = kiv::kiv_wastrtoastr(&args, wargv, wargc);
    GlobalFree(wargv);
    if (n < 0) {
        return KIV_ENOMEM;
    }
    *argc = n;
    *argv = args;
    return KIV_SUCCESS;
}

kiv_status_t convert_environment(const char *const **env) noexcept {
    wchar_t *block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return KIV_SUCCESS;
    }
    kiv_status_t rv = KIV_SUCCESS;
    const char *const *array = nullptr;
    const int n = warrsztoastr(&array, block);
    if (n < 0) {
        rv = KIV_ENOMEM;
    } else {
        // The C run-time's own environment array becomes the UTF-8 one.
        _environ = const_cast<char **>(array);
        if (env != nullptr) {
            const std::size_t size = (static_cast<std::size_t>(n) + 1) * sizeof(char *);
            auto *copy = static_cast<const char **>(kiv::kiv_malloc_dbg(size));
            if (copy != nullptr) {
                std::memcpy(copy, array, size);
                *env = copy;
            } else {
                rv = KIV_ENOMEM;
            }
        }
    }
    FreeEnvironmentStringsW(block);
    // The run-time would otherwise keep a wide copy in step with the narrow
    // one; without it, it rebuilds the wide array from the system if asked.
    if (_wenviron != nullptr) {
        wchar_t **wide = _wenviron;
        _wenviron = nullptr;
        std::free(wide);
    }
    return rv;
}

}  // namespace

namespace kiv {

void *kiv_malloc_dbg(std::size_t size) noexcept {
    return std::malloc(size);
}

void *kiv_realloc_dbg(void *block, std::size_t size) noexcept {
    return std::realloc(block, size);
}

int kiv_wastrtoastr(const char *const **result, const wchar_t *const *wide, int count) noexcept {
    if (count < 0) {
        count = 0;
        while (wide[count] != nullptr) {
            ++count;
        }
    }
    auto **array =
        static_cast<char **>(kiv_malloc_dbg((static_cast<std::size_t>(count) + 1) * sizeof(char *)));
    if (array == nullptr) {
        return -1;
    }
    std::size_t units = 0;
    for (int i = 0; i < count; ++i) {
        units += std::wcslen(wide[i]) + 1;
    }
    if (units > (SIZE_MAX - 1) / 3) {
        std::free(array);
        return -1;
    }
    char *text = static_cast<char *>(kiv_malloc_dbg(units * 3 + 1));
    if (text == nullptr) {
        std::free(array);
        return -1;
    }
    // Each string with its terminator, one after another; then one more NUL.
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
        array[i] = text + used;
        used += ucs2_to_utf8_replacing(wide[i], std::wcslen(wide[i]) + 1, text + used);
    }
    array[count] = nullptr;
    text[used++] = '\0';
    // The strings move with the block if realloc moves it; their offsets are
    // taken as integers, as the old block is gone by then.
    const auto old_base = reinterpret_cast<std::uintptr_t>(text);
    char *shrunk = static_cast<char *>(kiv_realloc_dbg(text, used));
    if (shrunk != nullptr && reinterpret_cast<std::uintptr_t>(shrunk) != old_base) {
        for (int i = 0; i < count; ++i) {
            array[i] = shrunk + (reinterpret_cast<std::uintptr_t>(array[i]) - old_base);
        }
    }
    *result = array;
    return count;
}

}  // namespace kiv

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_app_initialize(int *argc, const char *const **argv, const char *const **env) {
    const kiv_status_t rv = kiv_initialize();
    if (rv != KIV_SUCCESS || kiv_app_init_complete) {
        return rv;
    }
    kiv_app_init_complete = 1;
    const kiv_status_t args_rv = convert_command_line(argc, argv);
    const kiv_status_t env_rv = convert_environment(env);
    return args_rv != KIV_SUCCESS ? args_rv : env_rv;
}

}  // extern "C"
