// Natural-order comparison: digit runs compare as numbers, white space does
// not count, everything else byte by byte.
#include <cctype>

#include "kiv_strnatcmp.h"

namespace {

inline bool is_digit(unsigned char c) noexcept {
    return c >= '0' && c <= '9';
}

inline bool is_space(unsigned char c) noexcept {
    return std::isspace(c) != 0;
}

// Whole numbers: the longer run is the larger; for equal lengths the first
// differing digit decides. On return *a and *b are past both runs when they
// compared equal (equal runs have equal lengths).
int compare_right(const unsigned char **pa, const unsigned char **pb) noexcept {
    const unsigned char *a = *pa;
    const unsigned char *b = *pb;
    int bias = 0;
    for (;; ++a, ++b) {
        const bool da = is_digit(*a);
        const bool db = is_digit(*b);
        if (!da && !db) {
            *pa = a;
            *pb = b;
            return bias;
        }
        if (!da) {
            return -1;
        }
        if (!db) {
            return 1;
        }
        if (bias == 0) {
            if (*a < *b) {
                bias = -1;
            } else if (*a > *b) {
                bias = 1;
            }
        }
    }
}

// Fractions: the first differing digit decides and a run that ends first
// orders first.
int compare_left(const unsigned char **pa, const unsigned char **pb) noexcept {
    const unsigned char *a = *pa;
    const unsigned char *b = *pb;
    for (;; ++a, ++b) {
        const bool da = is_digit(*a);
        const bool db = is_digit(*b);
        if (!da && !db) {
            *pa = a;
            *pb = b;
            return 0;
        }
        if (!da) {
            return -1;
        }
        if (!db) {
            return 1;
        }
        if (*a < *b) {
            return -1;
        }
        if (*a > *b) {
            return 1;
        }
    }
}

int strnatcmp0(const char *sa, const char *sb, bool fold_case) noexcept {
    const unsigned char *a = reinterpret_cast<const unsigned char *>(sa);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(sb);
    for (;;) {
        while (is_space(*a)) {
            ++a;
        }
        while (is_space(*b)) {
            ++b;
        }
        if (is_digit(*a) && is_digit(*b)) {
            const bool fractional = *a == '0' || *b == '0';
            const int result = fractional ? compare_left(&a, &b) : compare_right(&a, &b);
            if (result != 0) {
                return result;
            }
            // Both runs were equal and are now behind us. Walking them again
            // one digit at a time, comparing the rest of each run anew at
            // every digit, gives the same answer in quadratic time.
            continue;
        }
        if (*a == '\0' && *b == '\0') {
            return 0;
        }
        int ca = *a;
        int cb = *b;
        if (fold_case) {
            ca = std::toupper(ca);
            cb = std::toupper(cb);
        }
        const signed char xa = static_cast<signed char>(ca);
        const signed char xb = static_cast<signed char>(cb);
        if (xa < xb) {
            return -1;
        }
        if (xa > xb) {
            return 1;
        }
        ++a;
        ++b;
    }
}

}  // namespace

extern "C" KIV_DECLARE(int) kiv_strnatcmp(const char *a, const char *b) {
    return strnatcmp0(a, b, false);
}

extern "C" KIV_DECLARE(int) kiv_strnatcasecmp(const char *a, const char *b) {
    return strnatcmp0(a, b, true);
}
