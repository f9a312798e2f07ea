// The library's printf engine: one walk over the format that writes straight
// into the caller's window, with its own integer and floating-point
// conversions (the digits of a double come from fp_digits_pure.cpp) and the
// "%p" conversions of library values; and the bounded printers built on it.
// Pure logic: no system calls, no heap, no C run-time printf.
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kiv_errno.h"
#include "kiv_format.h"
#include "kiv_strings.h"
#include "strings/decimal.h"
#include "strings/format_hooks.h"
#include "strings/fp_digits.h"

namespace {

using kiv::put_decimal32;
using kiv::put_decimal9;

// ---------------------------------------------------------------------------
// Sizes and constant tables

// The conversion buffer proper. Integer texts are built backwards from its
// end; zero fill stops at kMaxZeroFill so that a sign still fits in front.
constexpr std::size_t kConvBufSize = 512;
constexpr std::size_t kMaxZeroFill = kConvBufSize - 1;
// The alternate form of "x" puts "0x" in front of a text that zero fill may
// already have grown to kMaxZeroFill digits, one byte more than the buffer
// holds. The buffer is given a little room in front so that such a text is
// kept whole instead of being written outside the array.
constexpr std::size_t kConvHeadroom = 4;
// "%pm" texts are written into the conversion buffer with this size.
constexpr kiv_size_t kErrorTextSize = 511;

// What the digit generator yields at most, and the size of its buffer
// (fp_digits.h).
constexpr int kMaxDigits = kiv::kFpMaxDigits;
constexpr int kDigitBufSize = kiv::kFpDigitBufSize;

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kNullText[] = "(null)";
constexpr std::size_t kNullTextLen = sizeof(kNullText) - 1;
constexpr char kBogusText[] = "bogus %p";
constexpr std::size_t kBogusTextLen = sizeof(kBogusText) - 1;

// The C run-time's character classes depend on the locale and are undefined
// for negative plain chars; the engine only ever asks about ASCII, which
// these answer the same way as the "C" locale does.
inline bool is_ascii_lower(char c) {
    return c >= 'a' && c <= 'z';
}
inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// ---------------------------------------------------------------------------
// The output window

// Keeps the window in locals while a call runs and writes it back only
// around a flush and at the end. Every stored character passes one bounds
// test; runs are copied at once when the window has room for all of them,
// which stores exactly what storing them one by one would.
class Sink {
public:
    Sink(int (*flush)(kiv_vformatter_buff_t *), kiv_vformatter_buff_t *window)
        : cur_(window->cur_pos), end_(window->end_pos), window_(window), flush_(flush) {}

    bool put(char ch) {
        if (cur_ != nullptr) {
            if (cur_ >= end_ && !refill()) {
                return false;
            }
            *cur_++ = ch;
        }
        ++count_;
        return true;
    }

    bool write(const char *s, std::size_t n) {
        if (cur_ == nullptr) {
            count_ += n;
            return true;
        }
        if (cur_ < end_ && n <= static_cast<std::size_t>(end_ - cur_)) {
            copy(cur_, s, n);
            cur_ += n;
            count_ += n;
            return true;
        }
        return write_slow(s, n);
    }

    bool fill(char ch, std::size_t n) {
        if (cur_ == nullptr) {
            count_ += n;
            return true;
        }
        if (cur_ < end_ && n <= static_cast<std::size_t>(end_ - cur_)) {
            std::memset(cur_, ch, n);
            cur_ += n;
            count_ += n;
            return true;
        }
        return fill_slow(ch, n);
    }

    // The count runs in 64 bits: a few huge widths make a text longer than
    // an int can count, and callers size buffers from the result, so such a
    // text must be reported as too long rather than as a wrapped length.
    kiv_uint64_t count() const { return count_; }

    // The engine's result: the count, or -1 when it does not fit an int.
    int result() const { return count_ > static_cast<kiv_uint64_t>(INT_MAX) ? -1 : static_cast<int>(count_); }

    // Leaves the window just past the last character stored.
    void finish() {
        if (cur_ != nullptr) {
            window_->cur_pos = cur_;
        }
    }

private:
    // Short runs (a separator, a number) are the common case; a call into
    // the C run-time's memcpy costs more than copying them here.
    static void copy(char *dst, const char *src, std::size_t n) {
        if (n > 16) {
            std::memcpy(dst, src, n);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = src[i];
        }
    }

    // The window is full and a character is due: hand the full position to
    // the flush function and take the window it leaves.
    bool refill() {
        window_->cur_pos = cur_;
        if (flush_(window_) != 0) {
            return false;
        }
        cur_ = window_->cur_pos;
        end_ = window_->end_pos;
        return true;
    }

    bool write_slow(const char *s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!put(s[i])) {
                return false;
            }
        }
        return true;
    }

    bool fill_slow(char ch, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!put(ch)) {
                return false;
            }
        }
        return true;
    }

    char *cur_;
    char *end_;
    kiv_vformatter_buff_t *window_;
    int (*flush_)(kiv_vformatter_buff_t *);
    kiv_uint64_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Integer conversions. Each writes backwards from end and returns the first
// character; the length goes to *len. The digits come from decimal.h.

char *conv_10(kiv_int32_t num, bool is_unsigned, bool *is_negative, char *end, std::size_t *len) {
    kiv_uint32_t magnitude;
    if (is_unsigned) {
        magnitude = static_cast<kiv_uint32_t>(num);
        *is_negative = false;
    } else {
        *is_negative = num < 0;
        // The most negative value has no positive counterpart: negate one
        // more than it and add the one back in unsigned arithmetic.
        magnitude = num < 0 ? static_cast<kiv_uint32_t>(-(num + 1)) + 1u : static_cast<kiv_uint32_t>(num);
    }
    char *p = put_decimal32(magnitude, end);
    *len = static_cast<std::size_t>(end - p);
    return p;
}

char *conv_10_quad(kiv_int64_t num, bool is_unsigned, bool *is_negative, char *end, std::size_t *len) {
    // 64-bit division is a library call on this target: values that fit in
    // 32 bits take the 32-bit path.
    if (is_unsigned) {
        if (static_cast<kiv_uint64_t>(num) <= 0xFFFFFFFFull) {
            return conv_10(static_cast<kiv_int32_t>(static_cast<kiv_uint32_t>(num)), true, is_negative, end,
                           len);
        }
    } else if (num >= INT32_MIN && num <= INT32_MAX) {
        return conv_10(static_cast<kiv_int32_t>(num), false, is_negative, end, len);
    }
    kiv_uint64_t magnitude;
    if (is_unsigned) {
        magnitude = static_cast<kiv_uint64_t>(num);
        *is_negative = false;
    } else {
        *is_negative = num < 0;
        magnitude = num < 0 ? static_cast<kiv_uint64_t>(-(num + 1)) + 1u : static_cast<kiv_uint64_t>(num);
    }
    // One 64-bit division per nine digits; the rest is 32-bit work.
    char *p = end;
    while (magnitude > 0xFFFFFFFFull) {
        const kiv_uint64_t high = magnitude / 1000000000u;
        p = put_decimal9(static_cast<kiv_uint32_t>(magnitude - high * 1000000000u), p);
        magnitude = high;
    }
    p = put_decimal32(static_cast<kiv_uint32_t>(magnitude), p);
    *len = static_cast<std::size_t>(end - p);
    return p;
}

// Digits of 3 (octal) or 4 (hexadecimal) bits, upper case for "X".
char *conv_p2(kiv_uint32_t num, int nbits, char format, char *end, std::size_t *len) {
    const char *digits = format == 'X' ? kUpperDigits : kLowerDigits;
    const kiv_uint32_t mask = (1u << nbits) - 1;
    char *p = end;
    do {
        *--p = digits[num & mask];
        num >>= nbits;
    } while (num != 0);
    *len = static_cast<std::size_t>(end - p);
    return p;
}

char *conv_p2_quad(kiv_uint64_t num, int nbits, char format, char *end, std::size_t *len) {
    if ((num >> 32) == 0) {
        return conv_p2(static_cast<kiv_uint32_t>(num), nbits, format, end, len);
    }
    const char *digits = format == 'X' ? kUpperDigits : kLowerDigits;
    const kiv_uint64_t mask = (1u << nbits) - 1;
    char *p = end;
    do {
        *--p = digits[num & mask];
        num >>= nbits;
    } while (num != 0);
    *len = static_cast<std::size_t>(end - p);
    return p;
}

// An IPv4 address as stored in an in_addr (network order). Turning its four
// bytes into a host-order value is what ntohl does; the bytes are then
// written least significant first, backwards, so the text reads most
// significant first.
char *conv_in_addr(const void *addr, char *end, std::size_t *len) {
    const auto *bytes = static_cast<const unsigned char *>(addr);
    kiv_uint32_t host = (kiv_uint32_t{bytes[0]} << 24) | (kiv_uint32_t{bytes[1]} << 16) |
                        (kiv_uint32_t{bytes[2]} << 8) | kiv_uint32_t{bytes[3]};
    char *p = end;
    bool is_negative;
    std::size_t part_len;
    for (int i = 0; i < 4; ++i) {
        p = conv_10(static_cast<kiv_int32_t>(host & 0xFF), true, &is_negative, p, &part_len);
        host >>= 8;
        if (i < 3) {
            *--p = '.';
        }
    }
    *len = static_cast<std::size_t>(end - p);
    return p;
}

// A native thread handle, read as the pointer-sized value it is.
std::uintptr_t os_thread_value(const void *thread) {
    return *static_cast<const std::uintptr_t *>(thread);
}

char *conv_os_thread_t(const void *thread, char *end, std::size_t *len) {
    const std::uintptr_t value = os_thread_value(thread);
    bool is_negative;
    if constexpr (sizeof(value) > 4) {
        return conv_10_quad(static_cast<kiv_int64_t>(value), true, &is_negative, end, len);
    } else {
        return conv_10(static_cast<kiv_int32_t>(value), true, &is_negative, end, len);
    }
}

char *conv_os_thread_t_hex(const void *thread, char *end, std::size_t *len) {
    const std::uintptr_t value = os_thread_value(thread);
    if constexpr (sizeof(value) > 4) {
        return conv_p2_quad(value, 4, 'x', end, len);
    } else {
        return conv_p2(static_cast<kiv_uint32_t>(value), 4, 'x', end, len);
    }
}

// "%pI": the socket address and its port, built by the socket addresses
// (format_hooks.h) in the conversion buffer; "(null)" for a null record.
const char *conv_kiv_sockaddr(const void *sockaddr, char *buf, char *end, std::size_t *len) {
    return kiv::format_sockaddr(static_cast<const kiv_sockaddr_t *>(sockaddr), buf, end, len);
}

// ---------------------------------------------------------------------------
// Floating point (the digits come from fp_digits.h)

// Infinities and NaNs have no digits: they print "inf" and "nan" ("INF" and
// "NAN" for the upper-case conversions) and keep the sign of the value, so
// that they take a sign prefix like numbers. Returns the length.
std::size_t put_special(double num, bool upper, char *buf) {
    const char *text = std::isnan(num) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    std::memcpy(buf, text, 4);
    return 3;
}

// Serves "f", "e" and "E": writes forwards from buf and reports the sign
// separately.
char *conv_fp(char format, double num, bool add_dp, int precision, bool *is_negative, char *buf,
              std::size_t *len) {
    if (!std::isfinite(num)) {
        *is_negative = num < 0;
        *len = put_special(num, format == 'E', buf);
        return buf;
    }
    char digits[kDigitBufSize];
    int decimal_point;
    const char *p = format == 'f' ? kiv::kiv_fcvt(num, precision, &decimal_point, is_negative, digits)
                                  : kiv::kiv_ecvt(num, precision + 1, &decimal_point, is_negative, digits);
    char *s = buf;
    if (format == 'f') {
        if (decimal_point <= 0) {
            *s++ = '0';
            if (precision > 0) {
                *s++ = '.';
                while (decimal_point++ < 0) {
                    *s++ = '0';
                }
            } else if (add_dp) {
                *s++ = '.';
            }
        } else {
            while (decimal_point-- > 0) {
                *s++ = *p++;
            }
            if (precision > 0 || add_dp) {
                *s++ = '.';
            }
        }
    } else {
        *s++ = *p++;
        if (precision > 0 || add_dp) {
            *s++ = '.';
        }
    }
    while (*p != '\0') {
        *s++ = *p++;
    }
    if (format != 'f') {
        *s++ = format;
        // The generator reports a point position of 0 for zero, so zero
        // gets the exponent -1.
        int exponent = decimal_point - 1;
        if (exponent == 0) {
            *s++ = '+';
            *s++ = '0';
            *s++ = '0';
        } else {
            *s++ = exponent < 0 ? '-' : '+';
            const kiv_uint32_t magnitude = static_cast<kiv_uint32_t>(exponent < 0 ? -exponent : exponent);
            char exp_buf[10];
            char *const exp_end = exp_buf + sizeof(exp_buf);
            char *e = put_decimal32(magnitude, exp_end);
            if (magnitude < 10) {
                *--e = '0';
            }
            while (e < exp_end) {
                *s++ = *e++;
            }
        }
    }
    *len = static_cast<std::size_t>(s - buf);
    return buf;
}

// Serves "g" and "G": the shorter of the fixed and exponent styles in this
// library's own form (".5", "1.e+5"), NUL-terminated at buf. Returns buf.
// ndigits must not exceed kMaxDigits, the digits that kiv_ecvt produces.
char *kiv_gcvt(double number, int ndigits, char *buf, bool altform) {
    char digits[kDigitBufSize];
    int decpt;
    bool sign;
    const char *p1 = kiv::kiv_ecvt(number, ndigits, &decpt, &sign, digits);
    char *p2 = buf;
    if (sign) {
        *p2++ = '-';
    }
    while (ndigits > 1 && p1[ndigits - 1] == '0') {
        --ndigits;
    }
    if ((decpt >= 0 && decpt - ndigits > 4) || decpt < -3) {
        int exponent = decpt - 1;
        *p2++ = *p1++;
        *p2++ = '.';
        for (int i = 1; i < ndigits; ++i) {
            *p2++ = *p1++;
        }
        *p2++ = 'e';
        if (exponent < 0) {
            exponent = -exponent;
            *p2++ = '-';
        } else {
            *p2++ = '+';
        }
        if (exponent / 100 > 0) {
            *p2++ = static_cast<char>(exponent / 100 + '0');
        }
        if (exponent / 10 > 0) {
            *p2++ = static_cast<char>((exponent % 100) / 10 + '0');
        }
        *p2++ = static_cast<char>(exponent % 10 + '0');
    } else {
        if (decpt <= 0) {
            if (*p1 != '0') {
                *p2++ = '.';
            }
            while (decpt < 0) {
                ++decpt;
                *p2++ = '0';
            }
        }
        for (int i = 1; i <= ndigits; ++i) {
            *p2++ = *p1++;
            if (i == decpt) {
                *p2++ = '.';
            }
        }
        if (ndigits < decpt) {
            while (ndigits++ < decpt) {
                *p2++ = '0';
            }
            *p2++ = '.';
        }
    }
    if (p2[-1] == '.' && !altform) {
        --p2;
    }
    *p2 = '\0';
    return buf;
}

// ---------------------------------------------------------------------------
// Directives

enum class SizeClass { Int, Long, Short, Char, Quad };

// "long", size_t and ptrdiff_t are 32 bits on this platform; where they are
// wider (a native 64-bit build of the engine) they take the 64-bit paths.
constexpr bool kLongIsQuad = sizeof(long) > 4;
constexpr SizeClass kSizeClass = sizeof(std::size_t) > 4 ? SizeClass::Quad : SizeClass::Int;
constexpr SizeClass kPtrdiffClass = sizeof(std::ptrdiff_t) > 4 ? SizeClass::Quad : SizeClass::Int;
static_assert(sizeof(std::intmax_t) == 8, "\"j\" reads a 64-bit integer");

struct Directive {
    bool left = false;
    bool width_given = false;
    unsigned width = 0;
    bool precision_given = false;
    unsigned precision = 0;
    bool alternate = false;
    bool print_sign = false;
    bool print_blank = false;
    char pad = ' ';
    SizeClass size = SizeClass::Int;
};

// Parses flags, width, precision and size prefix; fmt is left at the
// conversion character.
const char *parse_directive(const char *fmt, Directive *d, va_list &ap) {
    // A lower-case letter right after "%" (the usual "%d", "%s") cannot
    // begin flags, a width or a precision.
    if (!is_ascii_lower(*fmt)) {
        for (;; ++fmt) {
            switch (*fmt) {
                case '-': d->left = true; continue;
                case '+': d->print_sign = true; continue;
                case '#': d->alternate = true; continue;
                case ' ': d->print_blank = true; continue;
                case '0': d->pad = '0'; continue;
                default: break;
            }
            break;
        }
        if (is_ascii_digit(*fmt)) {
            unsigned width = 0;
            while (is_ascii_digit(*fmt)) {
                width = width * 10 + static_cast<unsigned>(*fmt++ - '0');
            }
            d->width = width;
            d->width_given = true;
        } else if (*fmt == '*') {
            const int v = va_arg(ap, int);
            ++fmt;
            d->width_given = true;
            if (v < 0) {
                d->left = true;
                d->width = 0u - static_cast<unsigned>(v);
            } else {
                d->width = static_cast<unsigned>(v);
            }
        }
        if (*fmt == '.') {
            d->precision_given = true;
            ++fmt;
            unsigned precision = 0;
            if (is_ascii_digit(*fmt)) {
                while (is_ascii_digit(*fmt)) {
                    precision = precision * 10 + static_cast<unsigned>(*fmt++ - '0');
                }
            } else if (*fmt == '*') {
                const int v = va_arg(ap, int);
                ++fmt;
                precision = v < 0 ? 0 : static_cast<unsigned>(v);
            }
            d->precision = precision;
        }
    }
    // The library's own prefixes ("I64", "I32", "I" for size_t, "q") and
    // the C99 ones ("hh", "h", "l", "ll", "j", "z", "t"). An "I" followed
    // by another digit is no prefix: it stays an unrecognised conversion.
    switch (*fmt) {
        case 'I':
            if (fmt[1] == '6' && fmt[2] == '4') {
                d->size = SizeClass::Quad;
                fmt += 3;
            } else if (fmt[1] == '3' && fmt[2] == '2') {
                d->size = SizeClass::Int;
                fmt += 3;
            } else if (!is_ascii_digit(fmt[1])) {
                d->size = kSizeClass;
                ++fmt;
            }
            break;
        case 'q':
        case 'j':
            d->size = SizeClass::Quad;
            ++fmt;
            break;
        case 'l':
            if (fmt[1] == 'l') {
                d->size = SizeClass::Quad;
                fmt += 2;
            } else {
                d->size = kLongIsQuad ? SizeClass::Quad : SizeClass::Long;
                ++fmt;
            }
            break;
        case 'h':
            if (fmt[1] == 'h') {
                d->size = SizeClass::Char;
                fmt += 2;
            } else {
                d->size = SizeClass::Short;
                ++fmt;
            }
            break;
        case 'z':
            d->size = kSizeClass;
            ++fmt;
            break;
        case 't':
            d->size = kPtrdiffClass;
            ++fmt;
            break;
        default: break;
    }
    return fmt;
}

// A converted text ready for padding.
struct Text {
    const char *s = nullptr;
    std::size_t len = 0;
    char pad = ' ';
    bool has_prefix = false;  // a sign or blank stands at s[0]
};

// Zero fill to the precision (at most kMaxZeroFill digits).
char *zero_fill(char *s, std::size_t *len, const Directive &d) {
    if (d.precision_given) {
        const std::size_t target = d.precision > kMaxZeroFill ? kMaxZeroFill : d.precision;
        while (*len < target) {
            *--s = '0';
            ++*len;
        }
    }
    return s;
}

char sign_prefix(bool is_negative, const Directive &d) {
    if (is_negative) {
        return '-';
    }
    if (d.print_sign) {
        return '+';
    }
    return d.print_blank ? ' ' : '\0';
}

// "d", "i", "u", "o", "x", "X": the argument by size class, its digits
// backwards from end, zero fill, radix prefix and sign.
Text convert_integer(char conv, const Directive &d, va_list &ap, char *end) {
    Text text;
    text.pad = d.pad;
    std::size_t len;
    char *s;
    bool is_negative = false;
    if (conv == 'd' || conv == 'i') {
        if (d.size == SizeClass::Quad) {
            s = conv_10_quad(va_arg(ap, kiv_int64_t), false, &is_negative, end, &len);
        } else {
            kiv_int32_t v;
            if (d.size == SizeClass::Short) {
                v = static_cast<short>(va_arg(ap, int));
            } else if (d.size == SizeClass::Char) {
                v = static_cast<signed char>(va_arg(ap, int));
            } else if (d.size == SizeClass::Long) {
                v = static_cast<kiv_int32_t>(va_arg(ap, long));
            } else {
                v = va_arg(ap, int);
            }
            s = conv_10(v, false, &is_negative, end, &len);
        }
        s = zero_fill(s, &len, d);
        if (const char prefix = sign_prefix(is_negative, d); prefix != '\0') {
            *--s = prefix;
            ++len;
            text.has_prefix = true;
        }
    } else {
        kiv_uint64_t v;
        bool quad = false;
        if (d.size == SizeClass::Quad) {
            v = va_arg(ap, kiv_uint64_t);
            quad = true;
        } else if (d.size == SizeClass::Short) {
            v = static_cast<unsigned short>(va_arg(ap, int));
        } else if (d.size == SizeClass::Char) {
            v = static_cast<unsigned char>(va_arg(ap, int));
        } else if (d.size == SizeClass::Long) {
            v = static_cast<kiv_uint32_t>(va_arg(ap, unsigned long));
        } else {
            v = va_arg(ap, unsigned);
        }
        if (conv == 'u') {
            s = quad ? conv_10_quad(static_cast<kiv_int64_t>(v), true, &is_negative, end, &len)
                     : conv_10(static_cast<kiv_int32_t>(v), true, &is_negative, end, &len);
            s = zero_fill(s, &len, d);
        } else {
            const int nbits = conv == 'o' ? 3 : 4;
            s = quad ? conv_p2_quad(v, nbits, conv, end, &len)
                     : conv_p2(static_cast<kiv_uint32_t>(v), nbits, conv, end, &len);
            s = zero_fill(s, &len, d);
            if (d.alternate) {
                if (conv == 'o') {
                    if (*s != '0') {
                        *--s = '0';
                        ++len;
                    }
                } else if (v != 0) {
                    *--s = conv;
                    *--s = '0';
                    len += 2;
                }
            }
        }
    }
    text.s = s;
    text.len = len;
    return text;
}

// "f", "e", "E", "g", "G" into buf (the conversion buffer), leaving its first
// byte free for the sign.
Text convert_float(char conv, const Directive &d, va_list &ap, char *buf) {
    const double num = va_arg(ap, double);
    Text text;
    text.pad = d.pad;
    char *s;
    std::size_t len;
    bool is_negative;
    // An infinity or NaN is not a number to be padded with zeros.
    if (!std::isfinite(num)) {
        text.pad = ' ';
    }
    if (conv == 'g' || conv == 'G') {
        unsigned precision = d.precision_given ? d.precision : 6;
        if (precision == 0) {
            precision = 1;
        } else if (precision > static_cast<unsigned>(kMaxDigits)) {
            // The generator gives at most kMaxDigits significant digits.
            precision = kMaxDigits;
        }
        s = buf + 1;
        if (!std::isfinite(num)) {
            is_negative = num < 0;
            len = put_special(num, conv == 'G', s);
        } else {
            kiv_gcvt(num, static_cast<int>(precision), s, d.alternate);
            is_negative = *s == '-';
            if (is_negative) {
                ++s;
            }
            len = std::strlen(s);
            if (d.alternate && std::strchr(s, '.') == nullptr) {
                s[len++] = '.';
            }
            if (conv == 'G') {
                if (char *e = std::strchr(s, 'e'); e != nullptr) {
                    *e = 'E';
                }
            }
        }
    } else {
        unsigned precision = d.precision_given ? d.precision : 6;
        // The generator stops at kMaxDigits anyway; bounding here keeps a
        // precision written as ten digits from turning negative as an int.
        if (precision > static_cast<unsigned>(kMaxDigits)) {
            precision = kMaxDigits;
        }
        s = conv_fp(conv, num, d.alternate, static_cast<int>(precision), &is_negative, buf + 1, &len);
    }
    if (const char prefix = sign_prefix(is_negative, d); prefix != '\0') {
        *--s = prefix;
        ++len;
        text.has_prefix = true;
    }
    text.s = s;
    text.len = len;
    return text;
}

// "n": the count so far into the pointed-to integer of the size class.
void store_count(const Directive &d, va_list &ap, kiv_uint64_t count) {
    // The narrower targets keep the low bits of the count.
    const int n = static_cast<int>(static_cast<kiv_uint32_t>(count));
    switch (d.size) {
        case SizeClass::Quad: *va_arg(ap, kiv_int64_t *) = static_cast<kiv_int64_t>(count); break;
        case SizeClass::Long: *va_arg(ap, long *) = n; break;
        case SizeClass::Short: *va_arg(ap, short *) = static_cast<short>(n); break;
        case SizeClass::Char: *va_arg(ap, signed char *) = static_cast<signed char>(n); break;
        case SizeClass::Int: *va_arg(ap, int *) = n; break;
    }
}

// Applies "keeps at most that many characters" of "%pA", "%pT", "%pt".
void keep_precision(Text *text, const Directive &d) {
    if (d.precision_given && d.precision < text->len) {
        text->len = d.precision;
    }
}

// The "%p" conversions; letter is the character after "p" (not NUL).
Text convert_pointer(char letter, const Directive &d, va_list &ap, char *conv_buf, char *conv_end,
                     char *size_buf) {
    Text text;  // space pad, no prefix
    const void *arg = va_arg(ap, const void *);
    switch (letter) {
        case 'p': {
            const auto value = reinterpret_cast<std::uintptr_t>(arg);
            if constexpr (sizeof(value) > 4) {
                text.s = conv_p2_quad(value, 4, 'x', conv_end, &text.len);
            } else {
                text.s = conv_p2(static_cast<kiv_uint32_t>(value), 4, 'x', conv_end, &text.len);
            }
            return text;
        }
        case 'A':
        case 'T':
        case 't':
            if (arg == nullptr) {
                text.s = kNullText;
                text.len = kNullTextLen;
                return text;
            }
            text.s = letter == 'A'   ? conv_in_addr(arg, conv_end, &text.len)
                     : letter == 'T' ? conv_os_thread_t(arg, conv_end, &text.len)
                                     : conv_os_thread_t_hex(arg, conv_end, &text.len);
            keep_precision(&text, d);
            return text;
        case 'm':
            if (arg == nullptr) {
                text.s = kNullText;
                text.len = kNullTextLen;
                return text;
            }
            kiv_strerror(*static_cast<const kiv_status_t *>(arg), conv_buf, kErrorTextSize);
            text.s = conv_buf;
            text.len = std::strlen(conv_buf);
            return text;
        case 'B':
        case 'F':
        case 'S': {
            kiv_off_t size = 0;
            if (arg != nullptr) {
                size = letter == 'B'   ? static_cast<kiv_off_t>(*static_cast<const kiv_uint32_t *>(arg))
                       : letter == 'F' ? *static_cast<const kiv_off_t *>(arg)
                                       : static_cast<kiv_off_t>(*static_cast<const kiv_size_t *>(arg));
            }
            text.s = kiv_strfsize(size, size_buf);
            text.len = std::strlen(size_buf);
            return text;
        }
        case 'I':
            if (const char *s = conv_kiv_sockaddr(arg, conv_buf, conv_end, &text.len); s != nullptr) {
                text.s = s;
                if (arg != nullptr) {
                    keep_precision(&text, d);
                }
                return text;
            }
            break;
        default: break;
    }
    text.s = kBogusText;
    text.len = kBogusTextLen;
    return text;
}

// Pads and emits one converted text.
bool output(Sink &out, Text text, const Directive &d) {
    std::size_t width = d.width;
    if (!d.left && width > text.len) {
        // Zero padding goes between the sign and the digits.
        if (text.pad == '0' && text.has_prefix) {
            if (!out.put(*text.s)) {
                return false;
            }
            ++text.s;
            --text.len;
            --width;
        }
        if (!out.fill(text.pad, width - text.len)) {
            return false;
        }
    }
    if (!out.write(text.s, text.len)) {
        return false;
    }
    if (d.left && width > text.len) {
        return out.fill(text.pad, width - text.len);
    }
    return true;
}

int run_format(Sink &out, const char *fmt, va_list &ap) {
    char conv_area[kConvHeadroom + kConvBufSize];
    char *const conv_buf = conv_area + kConvHeadroom;
    char *const conv_end = conv_buf + kConvBufSize;
    char char_buf[2];
    char size_buf[5];
    for (;;) {
        const char *run = fmt;
        while (*fmt != '%' && *fmt != '\0') {
            ++fmt;
        }
        if (fmt != run && !out.write(run, static_cast<std::size_t>(fmt - run))) {
            return -1;
        }
        if (*fmt == '\0') {
            break;
        }
        Directive d;
        fmt = parse_directive(fmt + 1, &d, ap);
        const char conv = *fmt;
        Text text;  // space pad, no prefix
        switch (conv) {
            case '\0':
                // The format ends inside the directive: nothing more to print.
                out.finish();
                return out.result();
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': text = convert_integer(conv, d, ap, conv_end); break;
            case 'f':
            case 'e':
            case 'E':
            case 'g':
            case 'G': text = convert_float(conv, d, ap, conv_buf); break;
            case 's': {
                const char *s = va_arg(ap, const char *);
                if (s == nullptr) {
                    text.s = kNullText;
                    text.len = kNullTextLen;
                } else if (d.precision_given) {
                    // Never read past the precision: the string need not be
                    // terminated within it.
                    std::size_t len = 0;
                    while (len < d.precision && s[len] != '\0') {
                        ++len;
                    }
                    text.s = s;
                    text.len = len;
                } else {
                    text.s = s;
                    text.len = std::strlen(s);
                }
                break;
            }
            case 'c':
                char_buf[0] = static_cast<char>(va_arg(ap, int));
                text.s = char_buf;
                text.len = 1;
                break;
            case 'n':
                // Prints nothing and pads nothing, whatever width was given.
                store_count(d, ap, out.count());
                ++fmt;
                continue;
            case '%':
                char_buf[0] = '%';
                text.s = char_buf;
                text.len = 1;
                break;
            case 'p':
                if (fmt[1] == '\0') {
                    out.finish();
                    return out.result();
                }
                ++fmt;
                text = convert_pointer(*fmt, d, ap, conv_buf, conv_end, size_buf);
                break;
            default:
                char_buf[0] = '%';
                char_buf[1] = conv;
                text.s = char_buf;
                text.len = 2;
                break;
        }
        if (!output(out, text, d)) {
            return -1;
        }
        ++fmt;
    }
    out.finish();
    return out.result();
}

// The flush of the bounded printers: the destination is all there is.
int snprintf_flush(kiv_vformatter_buff_t * /*vbuff*/) {
    return -1;
}

}  // namespace

extern "C" KIV_DECLARE(int) kiv_vformatter(int (*flush_func)(kiv_vformatter_buff_t *b),
                                           kiv_vformatter_buff_t *c, const char *fmt, va_list ap) {
    Sink out(flush_func, c);
    // The helpers take the argument list by reference; a local copy has the
    // array type that binds to it on every ABI.
    va_list args;
    va_copy(args, ap);
    const int result = run_format(out, fmt, args);
    va_end(args);
    return result;
}

extern "C" KIV_DECLARE(int) kiv_vsnprintf(char *buf, kiv_size_t len, const char *format, va_list ap) {
    kiv_vformatter_buff_t vbuff;
    if (len == 0) {
        // Counting mode: the result is the length the text would need.
        vbuff.cur_pos = nullptr;
        vbuff.end_pos = nullptr;
    } else {
        // One byte stays free for the terminator.
        vbuff.cur_pos = buf;
        vbuff.end_pos = buf + (len - 1);
    }
    const int cc = kiv_vformatter(snprintf_flush, &vbuff, format, ap);
    if (len != 0) {
        *vbuff.cur_pos = '\0';
    }
    if (cc != -1) {
        return cc;
    }
    // -1 in counting mode: the full length does not fit an int. With a
    // destination, a full window means truncation and the result is what
    // was stored, unless even that does not fit an int; a window left short
    // of full means the whole text was stored but is too long to count.
    if (len == 0) {
        return -1;
    }
    const auto stored = static_cast<kiv_size_t>(vbuff.cur_pos - buf);
    if (vbuff.cur_pos == vbuff.end_pos && stored <= static_cast<kiv_size_t>(INT_MAX)) {
        return static_cast<int>(stored);
    }
    return -1;
}

extern "C" KIV_DECLARE_NONSTD(int) kiv_snprintf(char *buf, kiv_size_t len, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int cc = kiv_vsnprintf(buf, len, format, ap);
    va_end(ap);
    return cc;
}
