// Escaping and unescaping for shells, URLs, form data, markup, echoed
// diagnostics and hexadecimal text. Pure logic: no system calls.
#include <cstdint>
#include <cstring>

#include "internal/failure.h"
#include "kiv_escape.h"
#include "kiv_format.h"

namespace {

constexpr unsigned char ESC_SHELL = 0x01;
constexpr unsigned char ESC_PATH_SEGMENT = 0x02;
constexpr unsigned char ESC_PATH = 0x04;
constexpr unsigned char ESC_ECHO = 0x08;
constexpr unsigned char ESC_URLENCODED = 0x10;
constexpr unsigned char ESC_XML = 0x20;

struct CharTable {
    unsigned char bits[256];
};

constexpr void add_chars(CharTable &t, const char *chars, unsigned char bit) {
    for (; *chars != '\0'; ++chars) {
        t.bits[static_cast<unsigned char>(*chars)] |= bit;
    }
}

constexpr void add_range(CharTable &t, int first, int last, unsigned char bit) {
    for (int c = first; c <= last; ++c) {
        t.bits[c] |= bit;
    }
}

constexpr CharTable make_test_char_table() {
    CharTable t{};
    // Space, tab and '#' are in the shell class so that the result stays a
    // single word: a bare space or tab would split it, and '#' at the start
    // of a word would begin a comment.
    add_chars(t, "\n\r\t #\"$%&'()*;<>?[\\]^`{|}~", ESC_SHELL);
    add_range(t, 0x01, 0x20, ESC_PATH_SEGMENT | ESC_PATH);
    add_range(t, 0x7F, 0xFF, ESC_PATH_SEGMENT | ESC_PATH);
    add_chars(t, "\"#%;<>?[\\]^`{|}", ESC_PATH_SEGMENT | ESC_PATH);
    add_chars(t, "/", ESC_PATH_SEGMENT);
    add_range(t, 0x01, 0x1F, ESC_ECHO);
    add_range(t, 0x7F, 0xFF, ESC_ECHO);
    add_chars(t, "\"\\", ESC_ECHO);
    add_range(t, 0x01, 0x1F, ESC_URLENCODED);
    add_range(t, 0x7B, 0xFF, ESC_URLENCODED);
    add_chars(t, "!\"#$%&'()+,/:;<=>?@[\\]^`", ESC_URLENCODED);
    t.bits[0] |= ESC_XML;
    add_chars(t, "\"&<>", ESC_XML);
    return t;
}

constexpr CharTable test_char_table = make_test_char_table();

constexpr int class_size(unsigned char bit) {
    int n = 0;
    for (unsigned char b : test_char_table.bits) {
        n += (b & bit) != 0;
    }
    return n;
}

static_assert(class_size(ESC_SHELL) == 2 + 21 + 3);
static_assert(class_size(ESC_PATH_SEGMENT) == 32 + 129 + 16);
static_assert(class_size(ESC_PATH) == 32 + 129 + 15);
static_assert(class_size(ESC_ECHO) == 31 + 129 + 2);
static_assert(class_size(ESC_URLENCODED) == 31 + 133 + 24);
static_assert(class_size(ESC_XML) == 1 + 4);

constexpr bool test(unsigned char c, unsigned char bit) {
    return (test_char_table.bits[c] & bit) != 0;
}

constexpr char c2x_table[] = "0123456789abcdef";

// Writes prefix and the two hexadecimal digits of what; returns the position
// after them.
char *c2x(unsigned what, char prefix, char *where) {
    *where++ = prefix;
    *where++ = c2x_table[(what >> 4) & 0x0F];
    *where++ = c2x_table[what & 0x0F];
    return where;
}

// The C library's character classes depend on the locale; these are the
// ASCII ones the escape syntaxes are defined with.
constexpr bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

constexpr int hex_value(unsigned char c) {
    if (c >= 'a') {
        return c - 'a' + 10;
    }
    if (c >= 'A') {
        return c - 'A' + 10;
    }
    return c - '0';
}

// Reads the two hexadecimal digits at what (the caller has checked them).
char x2c(const unsigned char *what) {
    return static_cast<char>(hex_value(what[0]) * 16 + hex_value(what[1]));
}

// The source string: a negative count means "up to the NUL", which is kept
// as a count no string in memory can reach. Nothing beyond the count or the
// first NUL is ever read.
class Source {
public:
    Source(const char *s, kiv_ssize_t slen)
        : p_(reinterpret_cast<const unsigned char *>(s)),
          left_(slen >= 0 ? static_cast<kiv_size_t>(slen) : static_cast<kiv_size_t>(-1)) {}

    bool more() const { return left_ != 0 && *p_ != '\0'; }
    unsigned char cur() const { return *p_; }
    const unsigned char *pos() const { return p_; }

    // The character i places ahead, or 0 when the source ends before it.
    // Only valid while the characters before it are known to be non-NUL.
    unsigned char at(kiv_size_t i) const { return i >= left_ ? 0 : p_[i]; }

    void skip(kiv_size_t n) {
        p_ += n;
        left_ -= n;
    }

    // Index of the first c at or after index from, or npos.
    static constexpr kiv_size_t npos = static_cast<kiv_size_t>(-1);
    kiv_size_t find(unsigned char c, kiv_size_t from) const {
        for (kiv_size_t i = from;; ++i) {
            const unsigned char x = at(i);
            if (x == '\0') {
                return npos;
            }
            if (x == c) {
                return i;
            }
        }
    }

private:
    const unsigned char *p_;
    kiv_size_t left_;
};

// The output: stores when a destination was given, and counts either way.
// The count is kept in 64 bits, so a result longer than a kiv_size_t can
// describe is detected instead of wrapping into a short allocation.
class Sink {
public:
    explicit Sink(char *dest) : d_(dest) {}

    void put(unsigned char c) {
        if (d_ != nullptr) {
            *d_++ = static_cast<char>(c);
        }
        ++n_;
    }

    void put(const char *s, unsigned n) {
        if (d_ != nullptr) {
            std::memcpy(d_, s, n);
            d_ += n;
        }
        n_ += n;
    }

    void hex(unsigned char c, char prefix) {
        if (d_ != nullptr) {
            d_ = c2x(c, prefix, d_);
        }
        n_ += 3;
    }

    bool writing() const { return d_ != nullptr; }

    kiv_status_t finish(kiv_size_t *len, bool changed) {
        if (n_ > static_cast<kiv_size_t>(-1)) {
            return KIV_ENOMEM;
        }
        if (d_ != nullptr) {
            *d_ = '\0';
        }
        if (len != nullptr) {
            *len = static_cast<kiv_size_t>(n_);
        }
        return changed ? KIV_SUCCESS : KIV_NOTFOUND;
    }

private:
    char *d_;
    std::uint64_t n_ = 1;
};

// The common shape of the pool forms: measure, and only when something
// changes allocate and write. escape(dest, len) runs the buffer form.
template <typename Escape>
const char *pool_form(kiv_pool_t *pool, const char *input, Escape escape) {
    kiv_size_t len = 0;
    switch (escape(nullptr, &len)) {
        case KIV_SUCCESS: {
            char *result = static_cast<char *>(kiv_palloc(pool, len));
            if (result != nullptr) {
                escape(result, nullptr);
            }
            return result;
        }
        case KIV_ENOMEM: kiv::report_nomem(pool); return nullptr;
        default: return input;
    }
}

// Each entry holds the names of one length, each name followed by its
// character code (Latin-1). Within a length the names are tried in order.
constexpr const char *entlist[] = {
    nullptr,
    nullptr,
    "lt\x3c"
    "gt\x3e",
    "amp\x26"
    "ETH\xd0"
    "eth\xf0",
    "quot\x22"
    "Auml\xc4"
    "Euml\xcb"
    "Iuml\xcf"
    "Ouml\xd6"
    "Uuml\xdc"
    "auml\xe4"
    "euml\xeb"
    "iuml\xef"
    "ouml\xf6"
    "uuml\xfc"
    "yuml\xff",
    "Acirc\xc2"
    "Aring\xc5"
    "AElig\xc6"
    "Ecirc\xca"
    "Icirc\xce"
    "Ocirc\xd4"
    "Ucirc\xdb"
    "THORN\xde"
    "szlig\xdf"
    "acirc\xe2"
    "aring\xe5"
    "aelig\xe6"
    "ecirc\xea"
    "icirc\xee"
    "ocirc\xf4"
    "ucirc\xfb"
    "thorn\xfe",
    "Agrave\xc0"
    "Aacute\xc1"
    "Atilde\xc3"
    "Ccedil\xc7"
    "Egrave\xc8"
    "Eacute\xc9"
    "Igrave\xcc"
    "Iacute\xcd"
    "Ntilde\xd1"
    "Ograve\xd2"
    "Oacute\xd3"
    "Otilde\xd5"
    "Oslash\xd8"
    "Ugrave\xd9"
    "Uacute\xda"
    "Yacute\xdd"
    "agrave\xe0"
    "aacute\xe1"
    "atilde\xe3"
    "ccedil\xe7"
    "egrave\xe8"
    "eacute\xe9"
    "igrave\xec"
    "iacute\xed"
    "ntilde\xf1"
    "ograve\xf2"
    "oacute\xf3"
    "otilde\xf5"
    "oslash\xf8"
    "ugrave\xf9"
    "uacute\xfa"
    "yacute\xfd",
};
constexpr kiv_size_t max_entity_name = sizeof(entlist) / sizeof(entlist[0]) - 1;

// The code of the named entity name[0..n), or -1 when it is not known.
int lookup_entity(const unsigned char *name, kiv_size_t n) {
    if (n > max_entity_name || entlist[n] == nullptr) {
        return -1;
    }
    for (const char *e = entlist[n]; *e != '\0'; e += n + 1) {
        if (std::memcmp(e, name, n) == 0) {
            return static_cast<unsigned char>(e[n]);
        }
    }
    return -1;
}

// The value of the decimal reference digits[0..n), or -1 when a character
// is not a digit or the value is not one the library decodes. Values past
// 255 are never accepted, so they cannot wrap around into a valid byte.
int numeric_entity(const unsigned char *digits, kiv_size_t n) {
    unsigned value = 0;
    for (kiv_size_t i = 0; i < n; ++i) {
        if (!is_digit(digits[i])) {
            return -1;
        }
        if (value <= 255) {
            value = value * 10 + (digits[i] - '0');
        }
    }
    const bool ok =
        value == 9 || value == 10 || (value >= 32 && value <= 126) || (value >= 161 && value <= 255);
    return ok ? static_cast<int>(value) : -1;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_escape_shell(char *escaped, const char *str, kiv_ssize_t slen, kiv_size_t *len) {
    Sink out(escaped);
    bool changed = false;
    if (str != nullptr) {
        for (Source s(str, slen); s.more(); s.skip(1)) {
            const unsigned char c = s.cur();
            if (c == '\r' || c == '\n') {
                out.put("\\ ", 2);
                changed = true;
            } else if (test(c, ESC_SHELL)) {
                out.put('\\');
                out.put(c);
                changed = true;
            } else {
                out.put(c);
            }
        }
    }
    return out.finish(len, changed);
}

KIV_DECLARE(const char *) kiv_pescape_shell(kiv_pool_t *pool, const char *str) {
    return pool_form(pool, str,
                     [&](char *dest, kiv_size_t *len) { return kiv_escape_shell(dest, str, -1, len); });
}

KIV_DECLARE(kiv_status_t)
kiv_unescape_url(char *escaped, const char *url, kiv_ssize_t slen, const char *forbid, const char *reserved,
                 int plus, kiv_size_t *len) {
    Sink out(escaped);
    bool changed = false;
    bool bad_escape = false;
    bool forbidden = false;
    if (url != nullptr) {
        Source s(url, slen);
        while (s.more()) {
            const unsigned char c = s.cur();
            if (plus && c == '+') {
                out.put(' ');
                changed = true;
                s.skip(1);
            } else if (c != '%') {
                out.put(c);
                s.skip(1);
            } else if (!is_hex(s.at(1)) || !is_hex(s.at(2))) {
                bad_escape = true;
                out.put(c);
                s.skip(1);
            } else {
                const char decoded = x2c(s.pos() + 1);
                if (decoded == '\0' || (forbid != nullptr && std::strchr(forbid, decoded) != nullptr)) {
                    forbidden = true;
                    out.put(static_cast<unsigned char>(decoded));
                } else if (reserved != nullptr && std::strchr(reserved, decoded) != nullptr) {
                    out.put(reinterpret_cast<const char *>(s.pos()), 3);
                } else {
                    out.put(static_cast<unsigned char>(decoded));
                    changed = true;
                }
                s.skip(3);
            }
        }
    }
    const kiv_status_t status = out.finish(len, changed);
    if (status == KIV_ENOMEM) {
        return status;
    }
    if (bad_escape) {
        return KIV_EINVAL;
    }
    return forbidden ? KIV_BADCH : status;
}

KIV_DECLARE(const char *)
kiv_punescape_url(kiv_pool_t *pool, const char *url, const char *forbid, const char *reserved, int plus) {
    kiv_size_t len = 0;
    switch (kiv_unescape_url(nullptr, url, -1, forbid, reserved, plus, &len)) {
        case KIV_SUCCESS: {
            char *result = static_cast<char *>(kiv_palloc(pool, len));
            if (result != nullptr) {
                kiv_unescape_url(result, url, -1, forbid, reserved, plus, nullptr);
            }
            return result;
        }
        case KIV_NOTFOUND: return url;
        default: return nullptr;
    }
}

KIV_DECLARE(kiv_status_t)
kiv_escape_path_segment(char *escaped, const char *str, kiv_ssize_t slen, kiv_size_t *len) {
    Sink out(escaped);
    bool changed = false;
    if (str != nullptr) {
        for (Source s(str, slen); s.more(); s.skip(1)) {
            const unsigned char c = s.cur();
            if (test(c, ESC_PATH_SEGMENT)) {
                out.hex(c, '%');
                changed = true;
            } else {
                out.put(c);
            }
        }
    }
    return out.finish(len, changed);
}

KIV_DECLARE(const char *) kiv_pescape_path_segment(kiv_pool_t *pool, const char *str) {
    return pool_form(
        pool, str, [&](char *dest, kiv_size_t *len) { return kiv_escape_path_segment(dest, str, -1, len); });
}

KIV_DECLARE(kiv_status_t)
kiv_escape_path(char *escaped, const char *path, kiv_ssize_t slen, int partial, kiv_size_t *len) {
    Sink out(escaped);
    bool changed = false;
    if (path != nullptr) {
        Source s(path, slen);
        if (!partial) {
            const kiv_size_t colon = s.find(':', 0);
            if (colon != Source::npos) {
                const kiv_size_t slash = s.find('/', 0);
                if (slash == Source::npos || colon < slash) {
                    out.put("./", 2);
                    changed = true;
                }
            }
        }
        for (; s.more(); s.skip(1)) {
            const unsigned char c = s.cur();
            if (test(c, ESC_PATH)) {
                out.hex(c, '%');
                changed = true;
            } else {
                out.put(c);
            }
        }
    }
    return out.finish(len, changed);
}

KIV_DECLARE(const char *) kiv_pescape_path(kiv_pool_t *pool, const char *path, int partial) {
    return pool_form(pool, path, [&](char *dest, kiv_size_t *len) {
        return kiv_escape_path(dest, path, -1, partial, len);
    });
}

KIV_DECLARE(kiv_status_t)
kiv_escape_urlencoded(char *escaped, const char *str, kiv_ssize_t slen, kiv_size_t *len) {
    Sink out(escaped);
    bool changed = false;
    if (str != nullptr) {
        for (Source s(str, slen); s.more(); s.skip(1)) {
            const unsigned char c = s.cur();
            if (test(c, ESC_URLENCODED)) {
                out.hex(c, '%');
                changed = true;
            } else if (c == ' ') {
                out.put('+');
                changed = true;
            } else {
                out.put(c);
            }
        }
    }
    return out.finish(len, changed);
}

KIV_DECLARE(const char *) kiv_pescape_urlencoded(kiv_pool_t *pool, const char *str) {
    return pool_form(pool, str,
                     [&](char *dest, kiv_size_t *len) { return kiv_escape_urlencoded(dest, str, -1, len); });
}

KIV_DECLARE(kiv_status_t)
kiv_escape_entity(char *escaped, const char *str, kiv_ssize_t slen, int toasc, kiv_size_t *len) {
    Sink out(escaped);
    bool changed = false;
    if (str != nullptr) {
        for (Source s(str, slen); s.more(); s.skip(1)) {
            const unsigned char c = s.cur();
            // The apostrophe stays: it is not in the markup class, and
            // "&apos;" is unknown to HTML 4 readers.
            if (test(c, ESC_XML)) {
                switch (c) {
                    case '"': out.put("&quot;", 6); break;
                    case '&': out.put("&amp;", 5); break;
                    case '<': out.put("&lt;", 4); break;
                    default: out.put("&gt;", 4); break;
                }
                changed = true;
            } else if (toasc && c >= 128) {
                char entity[8];
                if (out.writing()) {
                    kiv_snprintf(entity, sizeof(entity), "&#%3.3d;", c);
                }
                out.put(entity, 6);
                changed = true;
            } else {
                out.put(c);
            }
        }
    }
    return out.finish(len, changed);
}

KIV_DECLARE(const char *) kiv_pescape_entity(kiv_pool_t *pool, const char *str, int toasc) {
    return pool_form(
        pool, str, [&](char *dest, kiv_size_t *len) { return kiv_escape_entity(dest, str, -1, toasc, len); });
}

KIV_DECLARE(kiv_status_t)
kiv_unescape_entity(char *unescaped, const char *str, kiv_ssize_t slen, kiv_size_t *len) {
    Sink out(unescaped);
    bool changed = false;
    if (str != nullptr) {
        Source s(str, slen);
        // The first ";" after the latest "&" is remembered, so that a text
        // full of "&" without ";" is scanned once, not once per "&".
        const unsigned char *semi = nullptr;
        bool no_semi = false;
        while (s.more()) {
            const unsigned char c = s.cur();
            if (c != '&') {
                out.put(c);
                s.skip(1);
                continue;
            }
            if (!no_semi && (semi == nullptr || semi <= s.pos())) {
                const kiv_size_t i = s.find(';', 1);
                no_semi = i == Source::npos;
                semi = no_semi ? nullptr : s.pos() + i;
            }
            if (no_semi) {
                out.put(c);
                s.skip(1);
                continue;
            }
            const kiv_size_t end = static_cast<kiv_size_t>(semi - s.pos());
            const unsigned char *text = s.pos() + 1;
            if (text[0] == '#') {
                // A reference that is not decoded is dropped; that changes
                // the text just as a decoded one does.
                const int value = numeric_entity(text + 1, end - 2);
                if (value >= 0) {
                    out.put(static_cast<unsigned char>(value));
                }
                changed = true;
                s.skip(end + 1);
                continue;
            }
            const int value = lookup_entity(text, end - 1);
            if (value < 0) {
                out.put(c);
                s.skip(1);
                continue;
            }
            out.put(static_cast<unsigned char>(value));
            changed = true;
            s.skip(end + 1);
        }
    }
    return out.finish(len, changed);
}

KIV_DECLARE(const char *) kiv_punescape_entity(kiv_pool_t *pool, const char *str) {
    return pool_form(pool, str,
                     [&](char *dest, kiv_size_t *len) { return kiv_unescape_entity(dest, str, -1, len); });
}

KIV_DECLARE(kiv_status_t)
kiv_escape_echo(char *escaped, const char *str, kiv_ssize_t slen, int quote, kiv_size_t *len) {
    Sink out(escaped);
    bool changed = false;
    if (str != nullptr) {
        for (Source s(str, slen); s.more(); s.skip(1)) {
            const unsigned char c = s.cur();
            if (!test(c, ESC_ECHO) || (c == '"' && !quote)) {
                out.put(c);
                continue;
            }
            changed = true;
            switch (c) {
                case '\a': out.put("\\a", 2); break;
                case '\b': out.put("\\b", 2); break;
                case '\t': out.put("\\t", 2); break;
                case '\n': out.put("\\n", 2); break;
                case '\v': out.put("\\v", 2); break;
                case '\f': out.put("\\f", 2); break;
                case '\r': out.put("\\r", 2); break;
                case '\\': out.put("\\\\", 2); break;
                case '"': out.put("\\\"", 2); break;
                default:
                    out.put('\\');
                    out.hex(c, 'x');
                    break;
            }
        }
    }
    return out.finish(len, changed);
}

KIV_DECLARE(const char *) kiv_pescape_echo(kiv_pool_t *pool, const char *str, int quote) {
    return pool_form(pool, str,
                     [&](char *dest, kiv_size_t *len) { return kiv_escape_echo(dest, str, -1, quote, len); });
}

KIV_DECLARE(kiv_status_t)
kiv_escape_hex(char *dest, const void *src, kiv_size_t srclen, int colon, kiv_size_t *len) {
    if (src == nullptr) {
        if (dest != nullptr) {
            *dest = '\0';
        }
        if (len != nullptr) {
            *len = 1;
        }
        return KIV_NOTFOUND;
    }
    const std::uint64_t count = srclen;
    const std::uint64_t need = (colon && count != 0) ? count * 3 : count * 2 + 1;
    if (need > static_cast<kiv_size_t>(-1)) {
        return KIV_ENOMEM;
    }
    if (dest != nullptr) {
        const unsigned char *in = static_cast<const unsigned char *>(src);
        char *d = dest;
        for (kiv_size_t i = 0; i < srclen; ++i) {
            if (colon && i != 0) {
                *d++ = ':';
            }
            *d++ = c2x_table[in[i] >> 4];
            *d++ = c2x_table[in[i] & 0x0F];
        }
        *d = '\0';
    }
    if (len != nullptr) {
        *len = static_cast<kiv_size_t>(need);
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(const char *) kiv_pescape_hex(kiv_pool_t *pool, const void *src, kiv_size_t srclen, int colon) {
    return pool_form(pool, static_cast<const char *>(src), [&](char *dest, kiv_size_t *len) {
        return kiv_escape_hex(dest, src, srclen, colon, len);
    });
}

KIV_DECLARE(kiv_status_t)
kiv_unescape_hex(void *dest, const char *str, kiv_ssize_t slen, int colon, kiv_size_t *len) {
    if (str == nullptr) {
        if (len != nullptr) {
            *len = 0;
        }
        return KIV_NOTFOUND;
    }
    unsigned char *d = static_cast<unsigned char *>(dest);
    kiv_size_t count = 0;
    Source s(str, slen);
    while (s.more()) {
        const unsigned char c = s.cur();
        if (colon && c == ':') {
            s.skip(1);
            continue;
        }
        if (!is_hex(c)) {
            return KIV_BADCH;
        }
        const unsigned char low = s.at(1);
        if (low == '\0') {
            break;
        }
        if (!is_hex(low)) {
            return KIV_BADCH;
        }
        if (d != nullptr) {
            d[count] = static_cast<unsigned char>(x2c(s.pos()));
        }
        ++count;
        s.skip(2);
    }
    if (len != nullptr) {
        *len = count;
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(const void *) kiv_punescape_hex(kiv_pool_t *pool, const char *str, int colon, kiv_size_t *len) {
    kiv_size_t size = 0;
    if (kiv_unescape_hex(nullptr, str, -1, colon, &size) != KIV_SUCCESS) {
        return nullptr;
    }
    void *result = kiv_palloc(pool, size);
    if (result == nullptr) {
        return nullptr;
    }
    kiv_unescape_hex(result, str, -1, colon, nullptr);
    if (len != nullptr) {
        *len = size;
    }
    return result;
}

}  // extern "C"
