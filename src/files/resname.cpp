// Kernel-object names from file-like names. This is the only builder of such
// names for now; the wide file-name conversions of the files subsystem are
// meant to take it over.
#include "files/resname.h"

#include <cstring>
#include <cwchar>

#include "internal/win.h"
#include "kiv_utf8.h"
#include "kiv_win32.h"

static_assert(sizeof(wchar_t) == sizeof(kiv_uint16_t), "Windows wide characters are UCS-2 units");

namespace kiv {

namespace {

// A kernel-object name, prefix and terminator included, has at most this
// many units.
constexpr kiv_size_t kMaxObjectName = 256;

constexpr bool is_continuation(unsigned char c) noexcept {
    return c >= 0x80 && c <= 0xBF;
}

// Windows 2000 brought the Global\ and Local\ namespaces.
bool has_object_namespaces() noexcept {
    return kiv_os_level >= KIV_WIN_2000;
}

}  // namespace

wchar_t *res_name_from_filename(const char *name, int global, kiv_pool_t *pool) noexcept {
    const wchar_t *prefix = !has_object_namespaces() ? L"" : global ? L"Global\\" : L"Local\\";
    const kiv_size_t prefix_len = std::wcslen(prefix);

    // Keep the tail, so that the whole name, prefix and terminator included,
    // fits; start it after any continuation bytes at the cut, so that it
    // begins with a whole character.
    kiv_size_t len = std::strlen(name) + 1;
    const kiv_size_t room = kMaxObjectName - prefix_len;
    if (len > room) {
        name += len - room;
        len = room;
        while (is_continuation(static_cast<unsigned char>(*name))) {
            ++name;
            --len;
        }
    }

    // One UTF-8 byte never gives more than one UCS-2 unit.
    auto *wide = static_cast<wchar_t *>(kiv_palloc(pool, (prefix_len + len) * sizeof(wchar_t)));
    if (wide == nullptr) {
        return nullptr;
    }
    std::wmemcpy(wide, prefix, prefix_len);
    wchar_t *converted = wide + prefix_len;
    kiv_size_t inbytes = len;
    kiv_size_t outwords = len;
    if (kiv_conv_utf8_to_ucs2(name, &inbytes, reinterpret_cast<kiv_uint16_t *>(converted), &outwords) !=
            KIV_SUCCESS ||
        inbytes != 0) {
        return nullptr;
    }
    for (wchar_t *p = converted; *p != L'\0'; ++p) {
        if (*p == L':' || *p == L'/' || *p == L'\\') {
            *p = L'_';
        }
    }
    return wide;
}

}  // namespace kiv
