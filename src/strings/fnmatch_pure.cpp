// Shell-style pattern matching without recursion or allocation. Within a
// segment a run of "*" and "?" becomes one wild point; only the most recent
// wild point is ever backtracked to, and the fixed tail after the last "*"
// is matched at the one position where it can fit.
#include <cctype>
#include <cstddef>
#include <cstring>

#include "kiv_fnmatch.h"

namespace {

using uchar = unsigned char;

struct Mode {
    bool escape;
    bool slash;
    bool nocase;
};

inline bool chars_equal(uchar p, uchar s, bool nocase) noexcept {
    if (p == s) {
        return true;
    }
    return nocase && (std::isupper(p) || std::isupper(s)) && std::tolower(p) == std::tolower(s);
}

// Ranges compare signed byte values, so a range can span the bytes
// 0x80..0xFF only in the order they have as negative numbers.
inline bool in_range(uchar lo, uchar hi, uchar c, bool nocase) noexcept {
    const auto sl = static_cast<signed char>(lo);
    const auto sh = static_cast<signed char>(hi);
    const auto sc = static_cast<signed char>(c);
    if (sl <= sc && sc <= sh) {
        return true;
    }
    if (!nocase || !(std::isupper(lo) || std::isupper(hi) || std::isupper(c))) {
        return false;
    }
    const auto ll = static_cast<signed char>(std::tolower(lo));
    const auto lh = static_cast<signed char>(std::tolower(hi));
    const auto lc = static_cast<signed char>(std::tolower(c));
    return ll <= lc && lc <= lh;
}

// A "/" (or, with escapes, "\/") that ends a segment of the pattern.
inline bool at_slash(const uchar *p, Mode m) noexcept {
    return m.slash && (*p == '/' || (m.escape && p[0] == '\\' && p[1] == '/'));
}

// Parses the bracket expression at p (which is at "["). Returns the position
// after its closing "]" and whether c is in the set, or null when the
// expression is malformed: the pattern ends, or (slash mode) a "/" appears,
// before the closing "]".
const uchar *bracket(const uchar *p, uchar c, Mode m, bool *matched) noexcept {
    ++p;
    bool negate = false;
    if (*p == '!' || *p == '^') {
        negate = true;
        ++p;
    }
    bool hit = false;
    // A "]" right after the opening (or the negation) is a member.
    for (bool leading = true; leading || *p != ']'; leading = false) {
        if (m.escape && *p == '\\') {
            ++p;
        }
        if (*p == '\0' || (m.slash && *p == '/')) {
            return nullptr;
        }
        const uchar lo = *p;
        if (p[1] == '-' && p[2] != ']') {
            p += 2;
            if (m.escape && *p == '\\') {
                ++p;
            }
            if (*p == '\0' || (m.slash && *p == '/')) {
                return nullptr;
            }
            hit = hit || in_range(lo, *p, c, m.nocase);
        } else {
            hit = hit || chars_equal(lo, c, m.nocase);
        }
        ++p;
    }
    *matched = hit != negate;
    return p + 1;
}

// Where the pattern element at p ends, whatever it is matched against.
const uchar *skip_element(const uchar *p, Mode m) noexcept {
    if (*p == '[') {
        bool ignored;
        const uchar *end = bracket(p, 0, m, &ignored);
        return end != nullptr ? end : p + 1;
    }
    if (m.escape && p[0] == '\\' && p[1] != '\0') {
        return p + 2;
    }
    return p + 1;
}

// Matches one pattern element against one string character, advancing both.
// The callers never pass a string at its end or (slash mode) at "/".
int fnmatch_ch(const uchar **pattern, const uchar **string, Mode m) noexcept {
    const uchar *p = *pattern;
    const uchar *s = *string;
    if (*p == '[') {
        bool matched = false;
        if (const uchar *end = bracket(p, *s, m, &matched); end != nullptr) {
            *pattern = end;
            *string = s + 1;
            return matched ? 0 : KIV_FNM_NOMATCH;
        }
        // Malformed: the "[" is an ordinary character.
    } else if (*p == '?') {
        if (*s == '\0' || (m.slash && *s == '/')) {
            return KIV_FNM_NOMATCH;
        }
        *pattern = p + 1;
        *string = s + 1;
        return 0;
    } else if (m.escape && p[0] == '\\' && p[1] != '\0') {
        ++p;
    }
    const int result = chars_equal(*p, *s, m.nocase) ? 0 : KIV_FNM_NOMATCH;
    if (*p != '\0' && *s != '\0' && !(m.slash && (*p == '/' || *s == '/'))) {
        *pattern = p + 1;
        *string = s + 1;
    }
    return result;
}

// Matches the pattern against one segment of the string, which ends at
// segend, and leaves both positions where the segment's matching stopped.
bool match_segment(const uchar **pp, const uchar **ps, const uchar *segend, Mode m) noexcept {
    const uchar *pattern = *pp;
    const uchar *string = *ps;
    while (*pattern != '\0') {
        if (string > segend || (string == segend && *pattern != '*') || at_slash(pattern, m)) {
            break;
        }
        bool wild = false;
        for (; *pattern == '*' || *pattern == '?'; ++pattern) {
            if (*pattern == '*') {
                wild = true;
            } else if (string < segend) {
                ++string;
            } else {
                return false;
            }
        }
        const uchar *wild_string = string;
        const uchar *wild_pattern = pattern;
        std::ptrdiff_t count = 0;
        if (wild) {
            const uchar *q = pattern;
            for (; *q != '\0' && *q != '*' && !at_slash(q, m); q = skip_element(q, m)) {
                ++count;
            }
            if (segend - string < count) {
                return false;
            }
            if (*q != '*') {
                // The fixed tail of the segment can only match its last
                // count characters.
                string = segend - count;
                wild = false;
            }
        }
        while (*pattern != '\0' && string < segend && *pattern != '*' && !at_slash(pattern, m)) {
            if (fnmatch_ch(&pattern, &string, m) == 0) {
                continue;
            }
            if (!wild) {
                return false;
            }
            string = ++wild_string;
            pattern = wild_pattern;
            if (segend - string < count) {
                return false;
            }
        }
    }
    *pp = pattern;
    *ps = string;
    return true;
}

}  // namespace

extern "C" KIV_DECLARE(int) kiv_fnmatch(const char *pattern_text, const char *string_text, int flags) {
    const Mode m{(flags & KIV_FNM_NOESCAPE) == 0, (flags & KIV_FNM_PATHNAME) != 0,
                 (flags & KIV_FNM_CASE_BLIND) != 0};
    const bool period = (flags & KIV_FNM_PERIOD) != 0;
    const uchar *pattern = reinterpret_cast<const uchar *>(pattern_text);
    const uchar *string = reinterpret_cast<const uchar *>(string_text);

    // A pattern that starts with "*" has no separator to consume first.
    bool first = *pattern == '*';
    while (first || (*pattern != '\0' && *string != '\0')) {
        if (!first) {
            if (m.slash && m.escape && pattern[0] == '\\' && pattern[1] == '/') {
                ++pattern;
            }
            if (m.slash && *pattern == '/' && *string == '/') {
                ++pattern;
                ++string;
            }
        }
        first = false;

        if (period && *string == '.') {
            if (*pattern == '.') {
                ++pattern;
            } else if (m.escape && pattern[0] == '\\' && pattern[1] == '.') {
                pattern += 2;
            } else {
                return KIV_FNM_NOMATCH;
            }
            ++string;
        }

        const uchar *segend = nullptr;
        if (m.slash) {
            segend =
                reinterpret_cast<const uchar *>(std::strchr(reinterpret_cast<const char *>(string), '/'));
        }
        if (segend == nullptr) {
            segend = string + std::strlen(reinterpret_cast<const char *>(string));
        }
        if (!match_segment(&pattern, &string, segend, m)) {
            return KIV_FNM_NOMATCH;
        }
        if (*string != '\0' && !(m.slash && *string == '/')) {
            return KIV_FNM_NOMATCH;
        }
        if (*pattern != '\0' && !at_slash(pattern, m)) {
            return KIV_FNM_NOMATCH;
        }
    }
    return *pattern == '\0' && *string == '\0' ? 0 : KIV_FNM_NOMATCH;
}

extern "C" KIV_DECLARE(int) kiv_fnmatch_test(const char *pattern) {
    bool opened = false;
    for (; *pattern != '\0'; ++pattern) {
        switch (*pattern) {
            case '?':
            case '*': return 1;
            case '[': opened = true; break;
            case ']':
                if (opened) {
                    return 1;
                }
                break;
            case '\\':
                if (*++pattern == '\0') {
                    return 0;
                }
                break;
            default: break;
        }
    }
    return 0;
}
