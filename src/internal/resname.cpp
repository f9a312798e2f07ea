// Names of kernel objects (file mappings, process mutexes) derived from file
// names.
#include <cstring>
#include <cwchar>

#include "internal/unicode_path.h"
#include "internal/win.h"
#include "kiv_utf8.h"
#include "kiv_win32.h"

namespace {

// Kernel object names are limited to MAX_PATH units; the library keeps them
// within 256 so that the namespace prefix always fits as well.
constexpr kiv_size_t kObjectNameUnits = 256;

}  // namespace

namespace kiv {

wchar_t *res_name_from_filename(const char *file, int global, kiv_pool_t *pool) noexcept {
    const wchar_t *prefix = L"";
    if (kiv_os_level >= KIV_WIN_2000) {
        prefix = global ? L"Global\\" : L"Local\\";
    }
    const kiv_size_t prefix_len = std::wcslen(prefix);

    kiv_size_t n = std::strlen(file) + 1;
    const kiv_size_t room = kObjectNameUnits - prefix_len;
    if (n > room) {
        // Keep the tail, which tells files in the same directory apart, and
        // start it on a character boundary.
        file += n - room;
        n = room;
        while ((static_cast<unsigned char>(*file) & 0xC0) == 0x80) {
            ++file;
            --n;
        }
    }

    auto *name = static_cast<wchar_t *>(kiv_palloc(pool, (prefix_len + n) * sizeof(wchar_t)));
    if (name == nullptr) {
        return nullptr;
    }
    std::wmemcpy(name, prefix, prefix_len);
    kiv_uint16_t *converted = reinterpret_cast<kiv_uint16_t *>(name + prefix_len);
    kiv_size_t inbytes = n;
    kiv_size_t outwords = n;
    if (kiv_conv_utf8_to_ucs2(file, &inbytes, converted, &outwords) != KIV_SUCCESS || inbytes != 0) {
        return nullptr;
    }
    for (kiv_uint16_t *p = converted; *p != 0; ++p) {
        if (*p == ':' || *p == '/' || *p == '\\') {
            *p = '_';
        }
    }
    return name;
}

}  // namespace kiv
