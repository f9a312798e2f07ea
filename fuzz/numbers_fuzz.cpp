// Fuzzes kiv_strtoi64 against an exact model computed with wide integers,
// and kiv_strfsize for its fixed four-character form.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv_strings.h"

namespace {

int digit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Larger than any accepted base, so the digit loop stops at the terminator and at any other
    // character.
    return 99;
}

// The library's rules, written out plainly with 128-bit arithmetic.
long long model(const char *s0, int base, const char **end, int *err) {
    const auto *s = reinterpret_cast<const unsigned char *>(s0);
    while (std::isspace(*s))
        ++s;
    bool neg = false;
    if (*s == '-') {
        neg = true;
        ++s;
    } else if (*s == '+') {
        ++s;
    }
    // The prefix is consumed before any digit is seen, so a bare "0x" in base 0 has no digits: the
    // result is 0 with EINVAL and the end at the start of the text.
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        base = 16;
    }
    if (base == 0)
        base = *s == '0' ? 8 : 10;
    // Tested only after base 0 has been resolved; of the bases the fuzzer picks, 0 to 39, this
    // refuses 1 and 37 to 39.
    if (base < 2 || base > 36) {
        *err = EINVAL;
        *end = s0;
        return 0;
    }
    __int128 v = 0;
    bool any = false, over = false;
    for (; digit(*s) < base; ++s) {
        any = true;
        // After an overflow v stays put, but the loop still runs so that the end lands behind the
        // last digit.
        if (!over) {
            v = v * base + digit(*s);
            // v is a magnitude, so the limit depends on the sign: 9223372036854775808 is in range
            // after a minus and ERANGE without one.
            if (v > (neg ? -static_cast<__int128>(LLONG_MIN) : static_cast<__int128>(LLONG_MAX)))
                over = true;
        }
    }
    *end = any ? reinterpret_cast<const char *>(s) : s0;
    if (!any) {
        *err = EINVAL;
        return 0;
    }
    if (over) {
        *err = ERANGE;
        return neg ? LLONG_MIN : LLONG_MAX;
    }
    *err = 0;
    return static_cast<long long>(neg ? -v : v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    const int base = data[0] % 40;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    char *end = nullptr;
    const long long got = kiv_strtoi64(text.c_str(), &end, base);
    // Saved at once, before another call can change errno.
    const int got_err = errno;
    const char *want_end;
    int want_err;
    const long long want = model(text.c_str(), base, &want_end, &want_err);
    if (got != want || got_err != want_err || end != want_end)
        std::abort();

    if (size >= 9) {
        kiv_off_t n;
        std::memcpy(&n, data + 1, sizeof n);
        char buf[5];
        // The filler is not zero, so a terminator that was never written shows up in buf[4].
        std::memset(buf, 0x55, sizeof buf);
        kiv_strfsize(n, buf);
        if (buf[4] != '\0' || std::strlen(buf) != 4)
            std::abort();
    }
    return 0;
}
