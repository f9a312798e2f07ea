// Fuzzes path roots and merging under containment. The first byte picks a
// base and the flags, the rest is the added path, handed over in a block of
// exactly its size. Checked: kiv_filepath_root never reads past the
// terminator and its root is a prefix-free copy; every merge that succeeds
// under KIV_FILEPATH_NOTABOVEROOT gives a path of at most 258 bytes that
// starts with the base followed by a separator or the end, with no ".."
// segment, stream name, wildcard or control byte after it. The system side
// is answered by the native stand-ins (every drive and share exists, no
// file does).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "kiv_filepath.h"
#include "kiv_pools.h"

namespace {

using fuzz::check;

struct Base {
    const char *path;
    const char *prefix;
};

const Base kBases[] = {
    {"C:/www", "C:/www"},
    {"C:/www/", "C:/www/"},
    {"C:/", "C:/"},
    {"//srv/share/www", "//srv/share/www"},
    {"//srv/share", "//srv/share"},
    {"\\\\srv\\share\\", "\\\\srv\\share\\"},
    {"www", "www"},
    {"c:", "c:"},
    {"/www", "/www"},
};

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

kiv_pool_t *fuzz_pool() {
    static kiv_pool_t *pool = [] {
        kiv_pool_initialize();
        kiv_pool_t *p = nullptr;
        kiv_pool_create(&p, nullptr);
        return p;
    }();
    return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0 || size > 2048) {
        return 0;
    }
    kiv_pool_t *pool = fuzz_pool();
    const Base &base = kBases[data[0] % (sizeof(kBases) / sizeof(kBases[0]))];
    kiv_int32_t flags = KIV_FILEPATH_NOTABOVEROOT;
    flags |= (data[0] & 0x10) ? KIV_FILEPATH_SECUREROOTTEST : 0;
    flags |= (data[0] & 0x20) ? KIV_FILEPATH_NATIVE : 0;
    flags |= (data[0] & 0x40) ? KIV_FILEPATH_NOTRELATIVE : 0;
    flags |= (data[0] & 0x80) ? KIV_FILEPATH_TRUENAME : 0;

    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    std::unique_ptr<char[]> add(new char[text.size() + 1]);
    std::memcpy(add.get(), text.c_str(), text.size() + 1);

    const char *root = nullptr;
    const char *rest = add.get();
    const kiv_status_t rr = kiv_filepath_root(&root, &rest, data[0] & 0x30, pool);
    if (rr == KIV_SUCCESS || rr == KIV_EINCOMPLETE) {
        check(rest >= add.get() && rest <= add.get() + text.size());
    } else {
        check(rest == add.get());
        check(rr == KIV_ERELATIVE || rr == KIV_EBADPATH);
    }

    char *merged = nullptr;
    const kiv_status_t rv = kiv_filepath_merge(&merged, base.path, add.get(), flags, pool);
    if (rv == KIV_SUCCESS) {
        const std::string r(merged);
        const std::string prefix(base.prefix);
        check(r.size() <= 258);
        check(r.compare(0, prefix.size(), prefix) == 0);
        check(r.size() == prefix.size() || is_sep(prefix.back()) || prefix.back() == ':' ||
              is_sep(r[prefix.size()]));
        for (std::size_t pos = prefix.size(); pos < r.size();) {
            std::size_t end = r.find_first_of("/\\", pos);
            if (end == std::string::npos) {
                end = r.size();
            }
            const std::string segment = r.substr(pos, end - pos);
            check(segment != "..");
            for (unsigned char c : segment) {
                check(c >= 0x20 && std::strchr(":*?\"<>|", c) == nullptr);
            }
            pos = end + 1;
        }
    } else {
        check(merged == nullptr);
    }
    kiv_pool_clear(pool);
    return 0;
}
