// A reference for kiv_fnmatch: the same pattern language matched by plain
// recursion over the pattern, "*" trying every split of the string. It is
// written to be read and checked, not to be fast; results are memoised per
// (pattern position, string position) so that longer inputs stay cheap.
// Shared by the unit tests and the fuzzer; header-only, no library calls.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace kiv_test {

class FnmatchReference {
public:
    // Flag bits as in kiv_fnmatch.h: 1 no escapes, 2 slash mode, 4 leading
    // period, 8 case blind.
    explicit FnmatchReference(int flags)
        : escape_((flags & 1) == 0),
          slash_((flags & 2) != 0),
          period_((flags & 4) != 0),
          nocase_((flags & 8) != 0) {}

    bool match(const std::string &pattern, const std::string &string) {
        p_ = pattern;
        s_ = string;
        memo_.assign((p_.size() + 1) * (s_.size() + 1), kUnknown);
        return match_at(0, 0);
    }

private:
    static constexpr signed char kUnknown = -1;

    unsigned char p(size_t i) const { return i < p_.size() ? static_cast<unsigned char>(p_[i]) : 0; }
    static int sv(int c) { return static_cast<signed char>(c); }

    // Equal bytes, or under case blindness one is upper case and both have
    // the same lower-case form.
    bool eq(unsigned char a, unsigned char b) const {
        return a == b ||
               (nocase_ && (std::isupper(a) || std::isupper(b)) && std::tolower(a) == std::tolower(b));
    }

    // Ranges are of signed byte values.
    bool in_range(unsigned char lo, unsigned char hi, unsigned char c) const {
        if (sv(lo) <= sv(c) && sv(c) <= sv(hi)) {
            return true;
        }
        if (!nocase_ || !(std::isupper(lo) || std::isupper(hi) || std::isupper(c))) {
            return false;
        }
        const int l = sv(std::tolower(lo)), h = sv(std::tolower(hi)), x = sv(std::tolower(c));
        return l <= x && x <= h;
    }

    // The bracket expression at i (at "["): collects its members, then tests
    // c. Returns the position after the closing "]", or npos when the
    // expression is malformed (it then stands for a literal "[").
    size_t bracket(size_t i, unsigned char c, bool *hit) const {
        ++i;
        bool negate = false;
        if (p(i) == '!' || p(i) == '^') {
            negate = true;
            ++i;
        }
        struct Member {
            unsigned char lo, hi;
            bool range;
        };
        std::vector<Member> members;
        for (bool leading = true; leading || p(i) != ']'; leading = false) {
            if (escape_ && p(i) == '\\') {
                ++i;
            }
            if (i >= p_.size() || (slash_ && p(i) == '/')) {
                return std::string::npos;
            }
            const unsigned char lo = p(i);
            if (p(i + 1) == '-' && i + 2 < p_.size() && p(i + 2) != ']') {
                i += 2;
                if (escape_ && p(i) == '\\') {
                    ++i;
                }
                if (i >= p_.size() || (slash_ && p(i) == '/')) {
                    return std::string::npos;
                }
                members.push_back({lo, p(i), true});
            } else {
                members.push_back({lo, lo, false});
            }
            ++i;
        }
        bool found = false;
        for (const Member &m : members) {
            found = found || (m.range ? in_range(m.lo, m.hi, c) : eq(m.lo, c));
        }
        *hit = found != negate;
        return i + 1;
    }

    bool match_at(size_t i, size_t j) {
        signed char &memo = memo_[i * (s_.size() + 1) + j];
        if (memo == kUnknown) {
            memo = compute(i, j) ? 1 : 0;
        }
        return memo == 1;
    }

    bool compute(size_t i, size_t j) {
        const size_t n = p_.size();
        // A segment starts at the string's start, and in slash mode after
        // every "/" (nothing but a pattern "/" consumes one there).
        const bool seg_start = j == 0 || (slash_ && s_[j - 1] == '/');
        if (period_ && seg_start && j < s_.size() && s_[j] == '.') {
            if (p(i) == '.') {
                return match_at(i + 1, j + 1);
            }
            if (escape_ && p(i) == '\\' && p(i + 1) == '.') {
                return match_at(i + 2, j + 1);
            }
            return false;
        }
        if (i == n) {
            return j == s_.size();
        }
        if (p(i) == '*') {
            // "*" matches any run of characters, never "/" in slash mode.
            size_t k = i;
            while (p(k) == '*') {
                ++k;
            }
            for (size_t t = j;; ++t) {
                if (match_at(k, t)) {
                    return true;
                }
                if (t == s_.size() || (slash_ && s_[t] == '/')) {
                    return false;
                }
            }
        }
        if (slash_ && (p(i) == '/' || (escape_ && p(i) == '\\' && p(i + 1) == '/'))) {
            return j < s_.size() && s_[j] == '/' && match_at(i + (p(i) == '/' ? 1 : 2), j + 1);
        }
        // Every other element matches exactly one character, never "/" in
        // slash mode.
        if (j == s_.size() || (slash_ && s_[j] == '/')) {
            return false;
        }
        const unsigned char c = static_cast<unsigned char>(s_[j]);
        if (p(i) == '?') {
            return match_at(i + 1, j + 1);
        }
        if (p(i) == '[') {
            bool hit = false;
            const size_t end = bracket(i, c, &hit);
            if (end != std::string::npos) {
                return hit && match_at(end, j + 1);
            }
        }
        // A literal, perhaps escaped; a backslash at the very end is literal.
        if (escape_ && p(i) == '\\' && i + 1 < n) {
            return eq(p(i + 1), c) && match_at(i + 2, j + 1);
        }
        return eq(p(i), c) && match_at(i + 1, j + 1);
    }

    bool escape_, slash_, period_, nocase_;
    std::string p_, s_;
    std::vector<signed char> memo_;
};

}  // namespace kiv_test
