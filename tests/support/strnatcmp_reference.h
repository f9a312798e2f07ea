// A reference for kiv_strnatcmp: the comparison walked exactly as first
// described, where a digit run that compared equal is stepped through one
// digit at a time and the rest of the run is compared again at every digit
// (quadratic in the run length, so keep inputs short). Shared by the unit
// tests and the fuzzer; header-only, no library calls.
#pragma once

#include <cctype>

namespace kiv_test {

namespace strnat_detail {

inline bool digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

inline int compare_right(const unsigned char *a, const unsigned char *b) {
    int bias = 0;
    for (;; ++a, ++b) {
        if (!digit(*a) && !digit(*b)) {
            return bias;
        }
        if (!digit(*a)) {
            return -1;
        }
        if (!digit(*b)) {
            return 1;
        }
        if (bias == 0 && *a != *b) {
            bias = *a < *b ? -1 : 1;
        }
    }
}

inline int compare_left(const unsigned char *a, const unsigned char *b) {
    for (;; ++a, ++b) {
        if (!digit(*a) && !digit(*b)) {
            return 0;
        }
        if (!digit(*a)) {
            return -1;
        }
        if (!digit(*b)) {
            return 1;
        }
        if (*a != *b) {
            return *a < *b ? -1 : 1;
        }
    }
}

}  // namespace strnat_detail

inline int strnatcmp_reference(const char *sa, const char *sb, bool fold_case) {
    using namespace strnat_detail;
    auto a = reinterpret_cast<const unsigned char *>(sa);
    auto b = reinterpret_cast<const unsigned char *>(sb);
    for (;;) {
        while (std::isspace(*a)) {
            ++a;
        }
        while (std::isspace(*b)) {
            ++b;
        }
        if (digit(*a) && digit(*b)) {
            const int r = (*a == '0' || *b == '0') ? compare_left(a, b) : compare_right(a, b);
            if (r != 0) {
                return r;
            }
        }
        if (*a == 0 && *b == 0) {
            return 0;
        }
        int ca = *a, cb = *b;
        if (fold_case) {
            ca = std::toupper(ca);
            cb = std::toupper(cb);
        }
        const signed char xa = static_cast<signed char>(ca), xb = static_cast<signed char>(cb);
        if (xa != xb) {
            return xa < xb ? -1 : 1;
        }
        ++a;
        ++b;
    }
}

}  // namespace kiv_test
