// Decimal digits two at a time, backwards from the end of a buffer: shared
// by the formatter's integer conversions and the floating-point digit
// generator.
#pragma once

#include "kiv_general.h"

namespace kiv {

// "00" "01" ... "99": decimal digits are produced two at a time, halving the
// divisions on the hottest conversion.
struct DigitPairs {
    char text[200];
};
constexpr DigitPairs make_digit_pairs() {
    DigitPairs pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs.text[2 * i] = static_cast<char>('0' + i / 10);
        pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}
inline constexpr DigitPairs kDigitPairs = make_digit_pairs();

// Decimal digits of v, two at a time; returns the first.
inline char *put_decimal32(kiv_uint32_t v, char *end) noexcept {
    char *p = end;
    while (v >= 100) {
        const unsigned pair = v % 100;
        v /= 100;
        p -= 2;
        p[0] = kDigitPairs.text[2 * pair];
        p[1] = kDigitPairs.text[2 * pair + 1];
    }
    if (v >= 10) {
        p -= 2;
        p[0] = kDigitPairs.text[2 * v];
        p[1] = kDigitPairs.text[2 * v + 1];
    } else {
        *--p = static_cast<char>('0' + v);
    }
    return p;
}

// Exactly nine digits of v (< 10^9), leading zeros included; returns the
// first.
inline char *put_decimal9(kiv_uint32_t v, char *end) noexcept {
    char *p = end;
    for (int i = 0; i < 4; ++i) {
        const unsigned pair = v % 100;
        v /= 100;
        p -= 2;
        p[0] = kDigitPairs.text[2 * pair];
        p[1] = kDigitPairs.text[2 * pair + 1];
    }
    *--p = static_cast<char>('0' + v);
    return p;
}

}  // namespace kiv
