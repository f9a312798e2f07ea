// Path roots and the merging of a base path with an added path. Pure string
// work: what needs the system (validating a root, the stored case of names,
// current directories) goes through the hooks of filepath_internal.h.
//
// Containment (KIV_FILEPATH_NOTABOVEROOT) is the security boundary of every
// server that maps requested names under a document root, so the merge
// holds these invariants whatever the added path holds:
// - a root ends at its separator: ".." at a root is never applied, and a
//   root's bytes are never removed by climbing;
// - a root in the added path is compared with the base root by kind and by
//   name before the system is asked anything about it, so hostile names
//   never make the process look up another drive or server;
// - every prefix test ends at a separator boundary ("//srv/sh" is not a
//   prefix of "//srv/shadow");
// - every copy into the result is bounded by the 259-byte buffer.
#include <cctype>
#include <cstring>

#include "files/filepath_internal.h"
#include "kiv_filepath.h"
#include "kiv_strings.h"

namespace {

using kiv::is_fnchar;
using kiv::is_separator;
using kiv::kPathMax;

inline bool fnchar(char c) noexcept {
    return is_fnchar(static_cast<unsigned char>(c));
}

inline char ascii_upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool ascii_iequal(const char *a, const char *b, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) {
            return false;
        }
    }
    return true;
}

enum class RootKind {
    relative,        // no root
    slash,           // "/": the root of the current drive
    drive_relative,  // "c:": relative to the drive's current directory
    drive,           // "c:/"
    unc_empty,       // "//": no server yet
    unc_server,      // "//srv": no separator after the server
    unc_server_sep,  // "//srv/": a separator but no share
    unc_share,       // "//srv/share" or "//srv/share/": complete
};

// A root as it appears in a path, before any system query.
struct Root {
    kiv_status_t status = KIV_ERELATIVE;  // success, KIV_EINCOMPLETE, KIV_ERELATIVE or KIV_EBADPATH
    RootKind kind = RootKind::relative;
    const char *start = nullptr;  // the first byte of the root in the input
    const char *server = nullptr;
    std::size_t server_len = 0;
    char server_delim = '\0';  // the input's separator after the server
    const char *share = nullptr;
    std::size_t share_len = 0;
    char share_delim = '\0';  // the input's separator after the share, or NUL
    char drive = '\0';
    char drive_sep = '\0';
    const char *rest = nullptr;  // where the path goes on after the root
};

bool is_unc(RootKind k) noexcept {
    return k == RootKind::unc_empty || k == RootKind::unc_server || k == RootKind::unc_server_sep ||
           k == RootKind::unc_share;
}

bool is_drive(RootKind k) noexcept {
    return k == RootKind::drive || k == RootKind::drive_relative;
}

Root bad_root() noexcept {
    Root r;
    r.status = KIV_EBADPATH;
    return r;
}

// Parses the root at the start of t. Every read is guarded by the byte
// before it being non-NUL, so short inputs ("//?/", "//?") are never read
// past their terminator.
Root parse_root(const char *t) noexcept {
    Root r;
    r.start = t;
    r.rest = t;
    if (is_separator(t[0]) && is_separator(t[1])) {
        const char *server = t + 2;
        if ((t[2] == '?' || t[2] == '.') && is_separator(t[3])) {
            if (fnchar(t[4]) && t[5] == ':') {
                // "//?/c:/x" and "//./c:/x" are the drive form.
                return parse_root(t + 4);
            }
            if (t[2] == '?' && ascii_upper(t[4]) == 'U' && ascii_upper(t[5]) == 'N' &&
                ascii_upper(t[6]) == 'C' && is_separator(t[7])) {
                server = t + 8;
            } else {
                // A device or volume name ("//./pipe", "//?/Volume{...}").
                return bad_root();
            }
        }
        r.status = KIV_EINCOMPLETE;
        if (*server == '\0') {
            r.kind = RootKind::unc_empty;
            r.server = server;
            r.rest = server;
            return r;
        }
        // The server's first byte is checked too, so a third leading
        // separator is refused.
        const char *d = server;
        do {
            if (!fnchar(*d)) {
                return bad_root();
            }
            ++d;
        } while (*d != '\0' && !is_separator(*d));
        r.server = server;
        r.server_len = static_cast<std::size_t>(d - server);
        if (*d == '\0') {
            r.kind = RootKind::unc_server;
            r.rest = d;
            return r;
        }
        r.server_delim = *d;
        const char *share = d + 1;
        const char *e = share;
        for (; *e != '\0' && !is_separator(*e); ++e) {
            if (!fnchar(*e)) {
                return bad_root();
            }
        }
        if (e == share) {
            r.kind = RootKind::unc_server_sep;
            r.rest = share;
            return r;
        }
        r.kind = RootKind::unc_share;
        r.share = share;
        r.share_len = static_cast<std::size_t>(e - share);
        r.share_delim = *e;
        while (is_separator(*e)) {
            ++e;
        }
        r.rest = e;
        r.status = KIV_SUCCESS;
        return r;
    }
    if (is_separator(t[0])) {
        r.kind = RootKind::slash;
        r.status = KIV_EINCOMPLETE;
        r.rest = t + 1;
        return r;
    }
    if (fnchar(t[0]) && t[1] == ':') {
        r.drive = t[0];
        if (!is_separator(t[2])) {
            r.kind = RootKind::drive_relative;
            r.status = KIV_EINCOMPLETE;
            r.rest = t + 2;
            return r;
        }
        r.kind = RootKind::drive;
        r.drive_sep = t[2];
        const char *e = t + 2;
        while (is_separator(*e)) {
            ++e;
        }
        r.rest = e;
        r.status = KIV_SUCCESS;
        return r;
    }
    return r;
}

// A growing string in pool memory, for roots (which may be longer than any
// merged path: the limit applies to the result).
class PoolString {
public:
    PoolString(kiv_pool_t *pool, std::size_t capacity) noexcept
        : data_(static_cast<char *>(kiv_palloc(pool, capacity + 1))), capacity_(capacity) {}
    bool ok() const noexcept { return data_ != nullptr; }
    void add(const char *s, std::size_t n) noexcept {
        if (data_ != nullptr && n <= capacity_ - len_) {
            std::memcpy(data_ + len_, s, n);
            len_ += n;
            data_[len_] = '\0';
        }
    }
    void add(char c) noexcept { add(&c, 1); }
    char *get() noexcept { return data_; }

private:
    char *data_;
    std::size_t capacity_;
    std::size_t len_ = 0;
};

// Rewrites the stored form "\\server\share\" of a UNC root with sep in the
// delimiter positions, and with a trailing separator only when the input
// had one.
kiv_status_t normalise_stored_unc(char **out, const char *stored, char sep, bool trailing,
                                  kiv_pool_t *pool) noexcept {
    const std::size_t n = std::strlen(stored);
    if (n < 3 || !is_separator(stored[0]) || !is_separator(stored[1])) {
        return KIV_EBADPATH;
    }
    const char *server_end = stored + 2 + std::strcspn(stored + 2, "/\\");
    if (*server_end == '\0' || server_end == stored + 2) {
        return KIV_EBADPATH;
    }
    const char *share = server_end + 1;
    const std::size_t share_len = std::strcspn(share, "/\\");
    if (share_len == 0) {
        return KIV_EBADPATH;
    }
    PoolString root(pool, n + 1);
    if (!root.ok()) {
        return KIV_ENOMEM;
    }
    root.add(sep);
    root.add(sep);
    root.add(stored + 2, static_cast<std::size_t>(server_end - (stored + 2)));
    root.add(sep);
    root.add(share, share_len);
    if (trailing) {
        root.add(sep);
    }
    *out = root.get();
    return KIV_SUCCESS;
}

// Builds the root string of r in pool. With KIV_FILEPATH_TRUENAME the root
// is validated by the system and written with sep; otherwise the input's
// own separators stay.
kiv_status_t build_root(const char **out, const Root &r, kiv_int32_t flags, kiv_pool_t *pool) noexcept {
    const char sep = (flags & KIV_FILEPATH_NATIVE) ? '\\' : '/';
    const bool truename = (flags & KIV_FILEPATH_TRUENAME) != 0;
    const char *t = r.start;
    switch (r.kind) {
        case RootKind::relative: *out = ""; return KIV_SUCCESS;
        case RootKind::slash: {
            const char one[2] = {truename ? sep : t[0], '\0'};
            *out = kiv_pstrndup(pool, one, 1);
            return *out != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
        }
        case RootKind::drive_relative:
        case RootKind::drive: {
            char root[4] = {r.drive, ':', truename ? sep : r.drive_sep, '\0'};
            if (truename) {
                root[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(r.drive)));
                if (const kiv_status_t rv = kiv::filepath_root_test(root, pool); rv != KIV_SUCCESS) {
                    return rv;
                }
            }
            if (r.kind == RootKind::drive_relative) {
                root[2] = '\0';
            }
            *out = kiv_pstrdup(pool, root);
            return *out != nullptr ? KIV_SUCCESS : KIV_ENOMEM;
        }
        default: break;
    }

    // The UNC forms. The two bytes before the server are the input's first
    // two separators, also after a "//?/UNC/" prefix.
    const char lead0 = truename ? sep : t[0];
    const char lead1 = truename ? sep : t[1];
    PoolString root(pool, 4 + static_cast<std::size_t>(r.server - t) + r.server_len + r.share_len);
    if (!root.ok()) {
        return KIV_ENOMEM;
    }
    switch (r.kind) {
        case RootKind::unc_empty:
            root.add(t, static_cast<std::size_t>(r.server - t));
            if (truename) {
                root.get()[0] = sep;
                root.get()[1] = sep;
            }
            break;
        case RootKind::unc_server:
            root.add(lead0);
            root.add(lead1);
            root.add(r.server, r.server_len);
            root.add(truename ? sep : t[0]);
            break;
        case RootKind::unc_server_sep:
            root.add(lead0);
            root.add(lead1);
            root.add(r.server, r.server_len);
            root.add(truename ? sep : r.server_delim);
            break;
        case RootKind::unc_share: {
            if (!truename) {
                root.add(t[0]);
                root.add(t[1]);
                root.add(r.server, r.server_len);
                root.add(r.server_delim);
                root.add(r.share, r.share_len);
                if (r.share_delim != '\0') {
                    root.add(r.share_delim);
                }
                break;
            }
            root.add("\\\\", 2);
            root.add(r.server, r.server_len);
            root.add('\\');
            root.add(r.share, r.share_len);
            root.add('\\');
            if (const kiv_status_t rv = kiv::filepath_root_test(root.get(), pool); rv != KIV_SUCCESS) {
                return rv;
            }
            char *stored = nullptr;
            if (const kiv_status_t rv = kiv::filepath_root_case(&stored, root.get(), pool);
                rv != KIV_SUCCESS) {
                return rv;
            }
            char *normal = nullptr;
            const kiv_status_t rv = normalise_stored_unc(&normal, stored, sep, r.share_delim != '\0', pool);
            *out = normal;
            return rv;
        }
        default: break;
    }
    *out = root.get();
    return KIV_SUCCESS;
}

// The result of a merge while it is built: at most 258 bytes and a NUL.
class PathBuffer {
public:
    std::size_t size() const noexcept { return len_; }
    const char *data() const noexcept { return buf_; }
    char *data() noexcept { return buf_; }
    char back() const noexcept { return len_ > 0 ? buf_[len_ - 1] : '\0'; }
    bool append(const char *s, std::size_t n) noexcept {
        if (n >= kPathMax - len_) {
            return false;
        }
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
        buf_[len_] = '\0';
        return true;
    }
    bool append(char c) noexcept { return append(&c, 1); }
    void truncate(std::size_t n) noexcept {
        len_ = n;
        buf_[len_] = '\0';
    }
    void set_size(std::size_t n) noexcept { len_ = n; }

private:
    char buf_[kPathMax] = {};
    std::size_t len_ = 0;
};

// 1 when both start with the same drive letter (ASCII case folded) and ':'.
bool same_drive(const char *a, const char *b) noexcept {
    return a[0] != '\0' && a[1] == ':' && b[0] != '\0' && b[1] == ':' &&
           ascii_upper(a[0]) == ascii_upper(b[0]);
}

// The reserved device names that Windows opens in place of a file in any
// directory, with any extension, trailing dots or spaces, in any case.
bool is_device_name(const char *seg, std::size_t len) noexcept {
    std::size_t n = 0;
    while (n < len && seg[n] != '.') {
        ++n;
    }
    while (n > 0 && seg[n - 1] == ' ') {
        --n;
    }
    auto is = [&](const char *name) { return std::strlen(name) == n && ascii_iequal(seg, name, n); };
    if (is("CON") || is("PRN") || is("AUX") || is("NUL") || is("CONIN$") || is("CONOUT$")) {
        return true;
    }
    if (n < 4 || !(ascii_iequal(seg, "COM", 3) || ascii_iequal(seg, "LPT", 3))) {
        return false;
    }
    // COM1..COM9 and LPT1..LPT9; COM0 and LPT0 name no device. Windows
    // also counts the superscript digits 1, 2 and 3 (U+00B9, U+00B2, U+00B3).
    if (n == 4) {
        return seg[3] >= '1' && seg[3] <= '9';
    }
    const auto b3 = static_cast<unsigned char>(seg[3]);
    const auto b4 = static_cast<unsigned char>(seg[4]);
    return n == 5 && b3 == 0xC2 && (b4 == 0xB9 || b4 == 0xB2 || b4 == 0xB3);
}

// A segment of an added path under containment must name a plain file or
// directory under the root: no stream names, wildcards, control bytes or
// devices.
kiv_status_t check_segment(const char *seg, std::size_t len) noexcept {
    for (std::size_t i = 0; i < len; ++i) {
        if (!fnchar(seg[i])) {
            return (seg[i] == '*' || seg[i] == '?') ? KIV_EPATHWILD : KIV_EBADPATH;
        }
    }
    return is_device_name(seg, len) ? KIV_EBADPATH : KIV_SUCCESS;
}

// Whether the added root can lie under the base root at all, decided from
// the text alone. Used under KIV_FILEPATH_NOTABOVEROOT before the added
// root is shown to the system.
bool root_may_lie_under(const Root &base, const Root &add) noexcept {
    switch (add.kind) {
        case RootKind::slash: return true;  // it takes the base's root
        case RootKind::drive_relative:
            return is_drive(base.kind) && ascii_upper(base.drive) == ascii_upper(add.drive);
        case RootKind::drive:
            return base.kind == RootKind::drive && ascii_upper(base.drive) == ascii_upper(add.drive);
        default: break;
    }
    if (!is_unc(base.kind)) {
        return false;
    }
    if (base.kind == RootKind::unc_empty) {
        return true;
    }
    if (add.kind == RootKind::unc_empty || add.server_len != base.server_len ||
        !ascii_iequal(add.server, base.server, base.server_len)) {
        return false;
    }
    if (base.kind != RootKind::unc_share) {
        return true;
    }
    return add.kind == RootKind::unc_share && add.share_len == base.share_len &&
           ascii_iequal(add.share, base.share, base.share_len);
}

// The added root begins with the whole base root, and the match ends at a
// separator boundary of the added root.
bool root_prefix_ok(const char *base_root, const char *add_root) noexcept {
    const std::size_t n = std::strlen(base_root);
    if (std::strncmp(add_root, base_root, n) != 0) {
        return false;
    }
    return n == 0 || is_separator(base_root[n - 1]) || add_root[n] == '\0' || is_separator(add_root[n]);
}

// A relative result that already climbs: "../", or ending in a separator
// or ':' followed by "../" (either separator in both places).
bool climbs(const PathBuffer &path) noexcept {
    const std::size_t n = path.size();
    const char *p = path.data();
    if (n < 3 || p[n - 3] != '.' || p[n - 2] != '.' || !is_separator(p[n - 1])) {
        return false;
    }
    return n == 3 || is_separator(p[n - 4]) || p[n - 4] == ':';
}

kiv_status_t type_of(const Root &r) noexcept {
    return r.status == KIV_SUCCESS ? KIV_EABSOLUTE : r.status;
}

// The true-name pass: each existing component from kept on is replaced by
// the name the file system stores.
kiv_status_t apply_true_names(PathBuffer &path, std::size_t kept, kiv_pool_t *pool) noexcept {
    kiv_status_t rv = KIV_SUCCESS;
    while (kept < path.size()) {
        char *p = path.data();
        std::size_t end = kept + std::strcspn(p + kept, "/\\");
        const char saved = p[end];
        p[end] = '\0';
        const char *name = nullptr;
        bool dir_or_link = false;
        rv = kiv::filepath_stored_name(p, &name, &dir_or_link, pool);
        p[end] = saved;
        if (rv == KIV_SUCCESS) {
            const std::size_t seglen = end - kept;
            const std::size_t namelen = std::strlen(name);
            if (namelen != seglen || std::memcmp(name, p + kept, seglen) != 0) {
                const std::size_t newlen = path.size() - seglen + namelen;
                if (newlen >= kPathMax) {
                    return KIV_ENAMETOOLONG;
                }
                std::memmove(p + kept + namelen, p + end, path.size() - end + 1);
                std::memcpy(p + kept, name, namelen);
                path.set_size(newlen);
                end = kept + namelen;
            }
            if (saved != '\0' && !dir_or_link) {
                rv = KIV_ENOTDIR;
            }
        }
        kept = end + (saved != '\0' ? 1 : 0);
        if (rv != KIV_SUCCESS) {
            break;
        }
    }
    if (rv == KIV_SUCCESS || KIV_STATUS_IS_ENOENT(rv) || rv == KIV_EPATHWILD || KIV_STATUS_IS_ENOTDIR(rv)) {
        return KIV_SUCCESS;
    }
    return rv;
}

}  // namespace

extern "C" KIV_DECLARE(kiv_status_t)
    kiv_filepath_root(const char **rootpath, const char **filepath, kiv_int32_t flags, kiv_pool_t *pool) {
    const Root r = parse_root(*filepath);
    if (r.status != KIV_SUCCESS && r.status != KIV_EINCOMPLETE) {
        return r.status;
    }
    const char *root = nullptr;
    if (const kiv_status_t rv = build_root(&root, r, flags, pool); rv != KIV_SUCCESS) {
        return rv;
    }
    *rootpath = root;
    *filepath = r.rest;
    return r.status;
}

namespace {

// Everything the merge knows about its two inputs.
struct MergeInputs {
    Root add;
    kiv_status_t addtype = KIV_ERELATIVE;
    const char *addroot = "";
    Root base;
    kiv_status_t basetype = KIV_ERELATIVE;
    const char *baseroot = "";
    const char *baserest = "";
};

kiv_status_t validate_added_root(MergeInputs &in, kiv_int32_t flags, kiv_pool_t *pool) noexcept {
    return build_root(&in.addroot, in.add, KIV_FILEPATH_TRUENAME | (flags & KIV_FILEPATH_NATIVE), pool);
}

// Steps up to the start of the result: the two roots, their types, the
// base (the current directory when none is given) and the early refusals.
kiv_status_t read_inputs(MergeInputs &in, const char *rootpath, const char *addpath, kiv_int32_t flags,
                         kiv_pool_t *pool) noexcept {
    const bool notabove = (flags & KIV_FILEPATH_NOTABOVEROOT) != 0;
    const bool guarded = (flags & (KIV_FILEPATH_NOTABOVEROOT | KIV_FILEPATH_SECUREROOTTEST)) != 0;
    if (addpath != nullptr) {
        in.add = parse_root(addpath);
        if (in.add.status != KIV_SUCCESS && in.add.status != KIV_EINCOMPLETE &&
            in.add.status != KIV_ERELATIVE) {
            return in.add.status;
        }
    } else {
        in.add.start = in.add.rest = "";
    }
    in.addtype = type_of(in.add);
    const bool rooted = in.addtype != KIV_ERELATIVE;
    // Without containment the added root is validated first, as always; with
    // it, only once it is known to lie under the base root.
    if (rooted && !guarded) {
        if (const kiv_status_t rv = validate_added_root(in, flags, pool); rv != KIV_SUCCESS) {
            return rv;
        }
    }
    if (rooted) {
        if (flags & KIV_FILEPATH_SECUREROOTTEST) {
            return KIV_EABOVEROOT;
        }
        if (flags & KIV_FILEPATH_NOTABSOLUTE) {
            return in.addtype;
        }
    }

    bool fixed = false;
    if (rootpath == nullptr) {
        char *cwd = nullptr;
        kiv_status_t rv = KIV_SUCCESS;
        if ((in.addtype == KIV_EABSOLUTE && !notabove) ||
            (in.addtype == KIV_ERELATIVE && (flags & KIV_FILEPATH_NOTABSOLUTE))) {
            fixed = true;
        } else if (in.add.kind == RootKind::drive_relative && !notabove) {
            // Only without containment: under it the base is what the caller
            // said (the process's current directory), and taking the added
            // drive's own directory instead would let the added path choose
            // the root it is checked against.
            rv = kiv::filepath_drive_get(&cwd, in.add.drive, flags, pool);
        } else {
            rv = kiv_filepath_get(&cwd, flags, pool);
        }
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        rootpath = cwd;
    }
    if (!fixed) {
        in.base = parse_root(rootpath);
        if (in.base.status == KIV_EBADPATH) {
            return in.base.status;
        }
        if (in.base.status != KIV_ERELATIVE) {
            if (const kiv_status_t rv = build_root(&in.baseroot, in.base, flags & KIV_FILEPATH_NATIVE, pool);
                rv != KIV_SUCCESS) {
                return rv;
            }
        }
        in.basetype = type_of(in.base);
        in.baserest = in.base.rest;
    }
    if ((flags & KIV_FILEPATH_NOTABSOLUTE) && in.basetype != KIV_ERELATIVE) {
        return in.basetype;
    }

    if (rooted && guarded) {
        if (notabove && !root_may_lie_under(in.base, in.add)) {
            // The refusals the start of the result would give, without
            // asking the system about a name that has nothing to do with
            // the base.
            return (in.addtype == KIV_EINCOMPLETE && (flags & KIV_FILEPATH_NOTRELATIVE)) ? KIV_EINCOMPLETE
                                                                                         : KIV_EABOVEROOT;
        }
        if (const kiv_status_t rv = validate_added_root(in, flags, pool); rv != KIV_SUCCESS) {
            return rv;
        }
    }
    return KIV_SUCCESS;
}

// The result while it is built: rootlen bytes of root, keptlen bytes that
// came from the base, fixunc while a UNC root still lacks its share.
struct MergeState {
    PathBuffer path;
    std::size_t rootlen = 0;
    std::size_t keptlen = 0;
    bool fixunc = false;
};

kiv_status_t append_root(MergeState &st, const char *root) noexcept {
    if (!st.path.append(root, std::strlen(root))) {
        return KIV_ENAMETOOLONG;
    }
    st.rootlen = st.path.size();
    return KIV_SUCCESS;
}

// The start of the result: the added root, the base root, or the whole
// base, followed by a separator.
kiv_status_t start_result(MergeState &st, const MergeInputs &in, kiv_int32_t flags) noexcept {
    const bool notabove = (flags & KIV_FILEPATH_NOTABOVEROOT) != 0;
    const bool notrelative = (flags & KIV_FILEPATH_NOTRELATIVE) != 0;
    bool relative = in.addtype == KIV_ERELATIVE;
    kiv_status_t rv = KIV_SUCCESS;
    if (in.addtype == KIV_EABSOLUTE) {
        if (notabove && !root_prefix_ok(in.baseroot, in.addroot)) {
            return KIV_EABOVEROOT;
        }
        rv = append_root(st, in.addroot);
    } else if (in.addtype == KIV_EINCOMPLETE && is_unc(in.add.kind)) {
        if (notrelative) {
            return KIV_EINCOMPLETE;
        }
        if (notabove && !root_prefix_ok(in.baseroot, in.addroot)) {
            return KIV_EABOVEROOT;
        }
        st.fixunc = true;
        rv = append_root(st, in.addroot);
    } else if (in.addtype == KIV_EINCOMPLETE && in.add.kind == RootKind::slash) {
        if (in.basetype != KIV_EABSOLUTE && notrelative) {
            return in.basetype;
        }
        if (in.basetype != KIV_ERELATIVE) {
            rv = append_root(st, in.baseroot);
            st.keptlen = st.path.size();
            st.fixunc = in.basetype == KIV_EINCOMPLETE && is_unc(in.base.kind);
        } else if (notabove) {
            return KIV_EABOVEROOT;
        } else {
            rv = append_root(st, in.addroot);
        }
    } else if (in.addtype == KIV_EINCOMPLETE && in.add.kind == RootKind::drive_relative) {
        if (same_drive(in.addroot, in.baseroot)) {
            relative = true;
        } else if (notrelative) {
            return in.addtype;
        } else if (notabove) {
            return KIV_EABOVEROOT;
        } else {
            rv = append_root(st, in.addroot);
        }
    } else if (in.addtype == KIV_EINCOMPLETE) {
        return KIV_EBADPATH;
    }
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    if (relative) {
        if (in.basetype != KIV_EABSOLUTE && notrelative) {
            return in.basetype;
        }
        st.fixunc = in.addtype == KIV_ERELATIVE && in.basetype == KIV_EINCOMPLETE && is_unc(in.base.kind);
        if (append_root(st, in.baseroot) != KIV_SUCCESS ||
            !st.path.append(in.baserest, std::strlen(in.baserest))) {
            return KIV_ENAMETOOLONG;
        }
        st.keptlen = st.path.size();
    }
    if (st.path.size() > 0 && st.path.back() != ':' && !is_separator(st.path.back())) {
        // A complete UNC root without its trailing separator ("//srv/sh")
        // ends at this separator: climbing may never remove it.
        const bool ends_root = st.path.size() == st.rootlen;
        if (!st.path.append((flags & KIV_FILEPATH_NATIVE) ? '\\' : '/')) {
            return KIV_ENAMETOOLONG;
        }
        if (ends_root) {
            st.rootlen = st.path.size();
        }
    }
    return KIV_SUCCESS;
}

// A ".." segment; sep is the input's separator after it, or NUL.
kiv_status_t climb(MergeState &st, char sep, kiv_int32_t flags) noexcept {
    const bool secure = (flags & KIV_FILEPATH_SECUREROOTTEST) != 0;
    PathBuffer &path = st.path;
    if (st.rootlen > 0 && path.size() <= st.rootlen) {
        return secure ? KIV_EABOVEROOT : KIV_SUCCESS;
    }
    if (path.size() == 0 || climbs(path)) {
        // A relative result that climbs above where it started is above
        // any base.
        if (secure || (flags & KIV_FILEPATH_NOTABOVEROOT)) {
            return KIV_EABOVEROOT;
        }
        if (path.size() + 3 >= kPathMax) {
            return KIV_ENAMETOOLONG;
        }
        path.append("..", 2);
        if (sep != '\0') {
            path.append((flags & KIV_FILEPATH_NATIVE) ? '\\' : (flags & KIV_FILEPATH_TRUENAME) ? '/' : sep);
        }
        st.keptlen = path.size();
        return KIV_SUCCESS;
    }
    // Remove the last component, never below the root.
    std::size_t n = path.size() - 1;
    while (n > st.rootlen && !is_separator(path.data()[n - 1])) {
        --n;
    }
    path.truncate(n);
    if (path.size() < st.keptlen) {
        if (secure) {
            return KIV_EABOVEROOT;
        }
        st.keptlen = path.size();
    }
    return KIV_SUCCESS;
}

// A segment that names something: appended, or, while the UNC root is
// incomplete, made part of the root.
kiv_status_t add_name(MergeState &st, const char *seg, std::size_t seglen, std::size_t segend,
                      bool sep_follows, kiv_int32_t flags, kiv_pool_t *pool) noexcept {
    const char sep = (flags & KIV_FILEPATH_NATIVE) ? '\\' : '/';
    PathBuffer &path = st.path;
    if (flags & (KIV_FILEPATH_NOTABOVEROOT | KIV_FILEPATH_SECUREROOTTEST)) {
        if (const kiv_status_t rv = check_segment(seg, seglen); rv != KIV_SUCCESS) {
            return rv;
        }
    }
    if (!st.fixunc) {
        if (path.size() + seglen + (sep_follows ? 1 : 0) >= kPathMax) {
            return KIV_ENAMETOOLONG;
        }
        path.append(seg, seglen);
        if (sep_follows) {
            path.append(sep);
        }
        return KIV_SUCCESS;
    }
    if (seglen < segend) {
        return KIV_EBADPATH;
    }
    if (path.size() + seglen + 1 >= kPathMax) {
        return KIV_ENAMETOOLONG;
    }
    path.append(seg, seglen);
    path.append(sep);
    const char *rest = path.data();
    const char *root = nullptr;
    const kiv_status_t rv =
        kiv_filepath_root(&root, &rest, KIV_FILEPATH_TRUENAME | (flags & KIV_FILEPATH_NATIVE), pool);
    if (rv == KIV_EINCOMPLETE) {
        return KIV_SUCCESS;
    }
    if (rv != KIV_SUCCESS) {
        return rv;
    }
    path.truncate(0);
    st.fixunc = false;
    return append_root(st, root);
}

// Every segment of the added path, up to the next separator each.
kiv_status_t add_segments(MergeState &st, const char *seg, kiv_int32_t flags, kiv_pool_t *pool) noexcept {
    while (*seg != '\0') {
        const std::size_t segend = std::strcspn(seg, "/\\");
        // Windows drops trailing dots and spaces; a segment of only those
        // keeps one or two dots, so that "..." acts as "..".
        std::size_t seglen = segend;
        while (seglen > 0 && (seg[seglen - 1] == '.' || seg[seglen - 1] == ' ')) {
            --seglen;
        }
        if (seglen == 0 && segend > 0 && seg[0] == '.') {
            seglen = (segend > 1 && seg[1] == '.') ? 2 : 1;
        }
        kiv_status_t rv = KIV_SUCCESS;
        if (seglen == 0 || (seglen == 1 && seg[0] == '.')) {
            if (seglen < segend || st.fixunc) {
                return KIV_EBADPATH;
            }
        } else if (seglen == 2 && seg[0] == '.' && seg[1] == '.') {
            if ((seglen < segend && !(segend == 3 && seg[2] == '.')) || st.fixunc) {
                return KIV_EBADPATH;
            }
            rv = climb(st, seg[segend], flags);
        } else {
            rv = add_name(st, seg, seglen, segend, seg[segend] != '\0', flags, pool);
        }
        if (rv != KIV_SUCCESS) {
            return rv;
        }
        seg += segend;
        if (*seg != '\0') {
            ++seg;
        }
    }
    return KIV_SUCCESS;
}

// The result continues the base's own path after its root, up to a
// separator boundary.
bool continues_base(const MergeState &st, const char *baserest) noexcept {
    const std::size_t baselen = std::strlen(baserest);
    if (baselen == 0) {
        return true;
    }
    const char *p = st.path.data();
    const std::size_t end = st.rootlen + baselen;
    if (st.path.size() < end || std::memcmp(p + st.rootlen, baserest, baselen) != 0) {
        return false;
    }
    return is_separator(baserest[baselen - 1]) || st.path.size() == end || is_separator(p[end]);
}

}  // namespace

extern "C" KIV_DECLARE(kiv_status_t)
    kiv_filepath_merge(char **newpath, const char *rootpath, const char *addpath, kiv_int32_t flags,
                       kiv_pool_t *pool) {
    MergeInputs in;
    if (const kiv_status_t rv = read_inputs(in, rootpath, addpath, flags, pool); rv != KIV_SUCCESS) {
        return rv;
    }
    MergeState st;
    if (const kiv_status_t rv = start_result(st, in, flags); rv != KIV_SUCCESS) {
        return rv;
    }
    if (const kiv_status_t rv = add_segments(st, in.add.rest, flags, pool); rv != KIV_SUCCESS) {
        return rv;
    }
    if ((flags & KIV_FILEPATH_NOTABOVEROOT) && !continues_base(st, in.baserest)) {
        return KIV_EABOVEROOT;
    }
    if (flags & KIV_FILEPATH_TRUENAME) {
        std::size_t kept = st.keptlen > st.rootlen ? st.keptlen : st.rootlen;
        if (kept < st.path.size() && is_separator(st.path.data()[kept])) {
            ++kept;
        }
        if (const kiv_status_t rv = apply_true_names(st.path, kept, pool); rv != KIV_SUCCESS) {
            return rv;
        }
    }
    char *result = kiv_pstrndup(pool, st.path.data(), st.path.size());
    if (result == nullptr) {
        return KIV_ENOMEM;
    }
    *newpath = result;
    return KIV_SUCCESS;
}
