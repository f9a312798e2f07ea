// Pool copies and joins of strings, integer <-> decimal text, and the small
// in-place text helpers.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <type_traits>

#include "kiv_strings.h"

namespace {

constexpr kiv_size_t kSizeMax = static_cast<kiv_size_t>(-1);

// A request that no pool can satisfy: kiv_palloc calls the abort function
// with KIV_ENOMEM and returns null. Used when a size computation would wrap,
// so that the caller sees the same failure as for any other shortage instead
// of a short block that the copy would overrun.
char *fail_allocation(kiv_pool_t *pool) noexcept {
    return static_cast<char *>(kiv_palloc(pool, kSizeMax));
}

// Copies n bytes and a NUL into a fresh pool block of n + 1 bytes.
char *dup_with_nul(kiv_pool_t *pool, const char *s, kiv_size_t n) noexcept {
    if (n == kSizeMax) {
        return fail_allocation(pool);
    }
    auto *res = static_cast<char *>(kiv_palloc(pool, n + 1));
    if (res == nullptr) {
        return nullptr;
    }
    std::memcpy(res, s, n);
    res[n] = '\0';
    return res;
}

// The value of c as a digit of bases up to 36, or 36 when it is none.
inline int digit_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    return 36;
}

// Decimal text of n in a pool buffer of Size bytes, which holds the longest
// value of T with its sign and NUL. The magnitude is taken in the unsigned
// type, so the most negative value needs no special case.
template <typename T, kiv_size_t Size>
char *to_decimal(kiv_pool_t *pool, T n) noexcept {
    using U = std::make_unsigned_t<T>;
    auto *buf = static_cast<char *>(kiv_palloc(pool, Size));
    if (buf == nullptr) {
        return nullptr;
    }
    U magnitude = n < 0 ? static_cast<U>(U{0} - static_cast<U>(n)) : static_cast<U>(n);
    char *p = buf + Size - 1;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (n < 0) {
        *--p = '-';
    }
    return p;
}

}  // namespace

extern "C" {

KIV_DECLARE(char *) kiv_pstrdup(kiv_pool_t *pool, const char *s) {
    if (s == nullptr) {
        return nullptr;
    }
    // A string's terminator lies in memory, so its length + 1 cannot wrap.
    const kiv_size_t size = std::strlen(s) + 1;
    auto *res = static_cast<char *>(kiv_palloc(pool, size));
    if (res != nullptr) {
        std::memcpy(res, s, size);
    }
    return res;
}

KIV_DECLARE(char *) kiv_pstrndup(kiv_pool_t *pool, const char *s, kiv_size_t n) {
    if (s == nullptr) {
        return nullptr;
    }
    const auto *end = static_cast<const char *>(std::memchr(s, '\0', n));
    return dup_with_nul(pool, s, end != nullptr ? static_cast<kiv_size_t>(end - s) : n);
}

KIV_DECLARE(char *) kiv_pstrmemdup(kiv_pool_t *pool, const char *s, kiv_size_t n) {
    if (s == nullptr) {
        return nullptr;
    }
    return dup_with_nul(pool, s, n);
}

KIV_DECLARE(void *) kiv_pmemdup(kiv_pool_t *pool, const void *m, kiv_size_t n) {
    if (m == nullptr) {
        return nullptr;
    }
    void *res = kiv_palloc(pool, n);
    if (res != nullptr) {
        std::memcpy(res, m, n);
    }
    return res;
}

KIV_DECLARE_NONSTD(char *) kiv_pstrcat(kiv_pool_t *pool, ...) {
    // Most calls join a handful of strings: remembering the first lengths
    // spares measuring them twice.
    constexpr int kSaved = 6;
    kiv_size_t saved[kSaved];
    int nargs = 0;
    kiv_size_t total = 0;

    va_list ap;
    va_start(ap, pool);
    while (const char *s = va_arg(ap, const char *)) {
        const kiv_size_t len = std::strlen(s);
        // total + len + 1 must not wrap.
        if (len >= kSizeMax - total) {
            va_end(ap);
            return fail_allocation(pool);
        }
        if (nargs < kSaved) {
            saved[nargs++] = len;
        }
        total += len;
    }
    va_end(ap);

    auto *res = static_cast<char *>(kiv_palloc(pool, total + 1));
    if (res == nullptr) {
        return nullptr;
    }
    char *dst = res;
    int i = 0;
    va_start(ap, pool);
    while (const char *s = va_arg(ap, const char *)) {
        const kiv_size_t len = i < nargs ? saved[i++] : std::strlen(s);
        std::memcpy(dst, s, len);
        dst += len;
    }
    va_end(ap);
    *dst = '\0';
    return res;
}

KIV_DECLARE(char *)
kiv_pstrcatv(kiv_pool_t *pool, const kiv_iovec_t *vec, kiv_size_t nvec, kiv_size_t *nbytes) {
    kiv_size_t total = 0;
    bool wraps = false;
    for (kiv_size_t i = 0; i < nvec && !wraps; ++i) {
        // total + len + 1 must not wrap.
        wraps = vec[i].len >= kSizeMax - total;
        total += vec[i].len;
    }
    auto *res = wraps ? fail_allocation(pool) : static_cast<char *>(kiv_palloc(pool, total + 1));
    if (res == nullptr) {
        if (nbytes != nullptr) {
            *nbytes = 0;
        }
        return nullptr;
    }
    char *dst = res;
    for (kiv_size_t i = 0; i < nvec; ++i) {
        // An empty element may carry a null base, which memcpy must not see.
        if (vec[i].len != 0) {
            std::memcpy(dst, vec[i].base, vec[i].len);
            dst += vec[i].len;
        }
    }
    *dst = '\0';
    if (nbytes != nullptr) {
        *nbytes = total;
    }
    return res;
}

KIV_DECLARE(kiv_int64_t) kiv_strtoi64(const char *nptr, char **endptr, int base) {
    errno = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(nptr);
    while (std::isspace(*s)) {
        ++s;
    }
    bool negative = false;
    if (*s == '-') {
        negative = true;
        ++s;
    } else if (*s == '+') {
        ++s;
    }
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        base = 16;
    }
    if (base == 0) {
        base = *s == '0' ? 8 : 10;
    }
    if (base < 2 || base > 36) {
        errno = EINVAL;
        if (endptr != nullptr) {
            *endptr = const_cast<char *>(nptr);
        }
        return 0;
    }

    // The value is built towards its sign, so that the most negative value
    // is reachable. Each step is checked before it is taken, against the last
    // value that can still be multiplied by base and take the digit without
    // leaving the range: the quotient and remainder of the limit by base.
    const kiv_int64_t limit = negative ? LLONG_MIN : LLONG_MAX;
    const kiv_int64_t cutoff = limit / base;
    const int cutlim = static_cast<int>(negative ? -(limit % base) : limit % base);

    kiv_int64_t value = 0;
    bool any = false;
    bool overflow = false;
    for (;; ++s) {
        const int digit = digit_value(*s);
        if (digit >= base) {
            break;
        }
        any = true;
        if (overflow) {
            continue;
        }
        if (negative ? (value < cutoff || (value == cutoff && digit > cutlim))
                     : (value > cutoff || (value == cutoff && digit > cutlim))) {
            overflow = true;
            continue;
        }
        value = negative ? value * base - digit : value * base + digit;
    }

    if (endptr != nullptr) {
        *endptr = const_cast<char *>(any ? reinterpret_cast<const char *>(s) : nptr);
    }
    if (!any) {
        errno = EINVAL;
        return 0;
    }
    if (overflow) {
        errno = ERANGE;
        return limit;
    }
    return value;
}

KIV_DECLARE(kiv_int64_t) kiv_atoi64(const char *s) {
    return kiv_strtoi64(s, nullptr, 10);
}

KIV_DECLARE(kiv_status_t) kiv_strtoff(kiv_off_t *offset, const char *nptr, char **endptr, int base) {
    errno = 0;
    *offset = kiv_strtoi64(nptr, endptr, base);
    return KIV_FROM_OS_ERROR(errno);
}

KIV_DECLARE(char *) kiv_itoa(kiv_pool_t *pool, int n) {
    return to_decimal<int, 14>(pool, n);
}

KIV_DECLARE(char *) kiv_ltoa(kiv_pool_t *pool, long n) {
    return to_decimal<long, 14>(pool, n);
}

KIV_DECLARE(char *) kiv_off_t_toa(kiv_pool_t *pool, kiv_off_t n) {
    return to_decimal<kiv_off_t, 26>(pool, n);
}

KIV_DECLARE(char *) kiv_collapse_spaces(char *dest, const char *src) {
    for (; *src != '\0'; ++src) {
        if (!std::isspace(static_cast<unsigned char>(*src))) {
            *dest++ = *src;
        }
    }
    *dest = '\0';
    return dest;
}

KIV_DECLARE(const char *) kiv_filepath_name_get(const char *pathname) {
    const char *slash = std::strrchr(pathname, '/');
    const char *backslash = std::strrchr(pathname, '\\');
    // Only two pointers into the string may be ordered; a null one loses.
    const char *sep = backslash;
    if (slash != nullptr && (backslash == nullptr || slash > backslash)) {
        sep = slash;
    }
    if (sep == nullptr) {
        sep = std::strrchr(pathname, ':');
    }
    return sep != nullptr ? sep + 1 : pathname;
}

}  // extern "C"
