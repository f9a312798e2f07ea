// The exact floating-point digit generator: the decimal digits of a double
// for the formatter's "f", "e" and "g" conversions. Pure logic, integer
// arithmetic only.
//
// The digit generator works on the exact value of the double, m * 2^e, in
// integer arithmetic: the digits it produces are those of the value's exact
// decimal expansion, so rounding at the requested position (half up, on the
// digit that follows it) is exact too, and no digit depends on how the
// compiler rounds floating-point intermediates. Values between 2^-11 and
// 2^64 (nearly everything programs print) take 64-bit paths; the others use
// short arrays of 32-bit limbs, trimmed to their non-zero part as the digits
// are produced.
#include "strings/fp_digits.h"

#include <cstring>

#include "kiv_general.h"
#include "strings/decimal.h"

namespace {

using kiv::kFpDigitBufSize;
using kiv::kFpMaxDigits;
using kiv::put_decimal32;
using kiv::put_decimal9;

constexpr kiv_uint32_t kPow10u32[10] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000, 1000000000};
constexpr kiv_uint32_t kBillion = 1000000000u;

// A double's integer part stays below 2^1024 (32 limbs, and the shifted
// significand is written three limbs at a time from its lowest word) and its
// fraction reaches 2^-1074 (34 limbs, one more for aligning it).
constexpr int kIntLimbs = 35;
constexpr int kFracLimbs = 35;

inline kiv_uint64_t mul32(kiv_uint32_t a, kiv_uint32_t b) {
    return static_cast<kiv_uint64_t>(a) * b;
}

// (hi * 2^32 + lo) / d for hi < d: one hardware division on x86, where the
// compiler would otherwise call its 64-bit division routine.
inline kiv_uint32_t div_step(kiv_uint32_t hi, kiv_uint32_t lo, kiv_uint32_t d, kiv_uint32_t *rem) {
#if defined(__i386__) && (defined(__GNUC__) || defined(__clang__))
    kiv_uint32_t q, r;
    __asm__("divl %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    *rem = r;
    return q;
#else
    const kiv_uint64_t n = (static_cast<kiv_uint64_t>(hi) << 32) | lo;
    *rem = static_cast<kiv_uint32_t>(n % d);
    return static_cast<kiv_uint32_t>(n / d);
#endif
}

inline int count_digits32(kiv_uint32_t v) {
    int n = 1;
    while (n < 10 && v >= kPow10u32[n]) {
        ++n;
    }
    return n;
}

// The k lowest decimal digits of v (leading zeros included), forwards at p.
inline void put_digits(kiv_uint32_t v, int k, char *p) {
    for (int i = k - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// Decimal digits of a 64-bit value, forwards at buf; returns their number.
int put_u64(kiv_uint64_t v, char *buf) {
    char tmp[24];
    char *const end = tmp + sizeof tmp;
    char *p = end;
    while ((v >> 32) != 0) {
        kiv_uint32_t rem;
        const auto hi = static_cast<kiv_uint32_t>(v >> 32);
        kiv_uint32_t r1;
        const kiv_uint32_t q1 = div_step(0, hi, kBillion, &r1);
        const kiv_uint32_t q0 = div_step(r1, static_cast<kiv_uint32_t>(v), kBillion, &rem);
        p = put_decimal9(rem, p);
        v = (static_cast<kiv_uint64_t>(q1) << 32) | q0;
    }
    p = put_decimal32(static_cast<kiv_uint32_t>(v), p);
    const int n = static_cast<int>(end - p);
    std::memcpy(buf, p, static_cast<std::size_t>(n));
    return n;
}

// Decimal digits of the integer held in limbs[0..top] (least significant
// first, destroyed), forwards at buf; returns their number.
int put_limbs(kiv_uint32_t *limbs, int top, char *buf) {
    kiv_uint32_t chunks[kIntLimbs * 32 / 29 + 2];
    int nchunks = 0;
    while (top > 0) {
        kiv_uint32_t rem = 0;
        for (int i = top; i >= 0; --i) {
            limbs[i] = div_step(rem, limbs[i], kBillion, &rem);
        }
        chunks[nchunks++] = rem;
        while (top > 0 && limbs[top] == 0) {
            --top;
        }
    }
    int n = 0;
    kiv_uint32_t last = limbs[0];
    if (last >= kBillion) {
        chunks[nchunks++] = last % kBillion;
        last /= kBillion;
    }
    const int lead = count_digits32(last);
    put_digits(last, lead, buf);
    n = lead;
    while (nchunks > 0) {
        put_digits(chunks[--nchunks], 9, buf + n);
        n += 9;
    }
    return n;
}

// A binary fraction below 1, its most significant limb at [len - 1], the
// binary point above it. Multiplying by 10^k (k <= 9) moves the next k
// decimal digits out of the top, exactly.
struct Fraction {
    kiv_uint32_t limb[kFracLimbs];
    int lo = 0;  // limbs below lo are zero
    int hi = 0;  // limbs above hi are zero
    int len = 0;

    bool is_zero() const { return lo > hi; }

    kiv_uint32_t times_pow10(int k) {
        const kiv_uint32_t f = kPow10u32[k];
        kiv_uint32_t carry = 0;
        for (int i = lo; i <= hi; ++i) {
            const kiv_uint64_t p = mul32(limb[i], f) + carry;
            limb[i] = static_cast<kiv_uint32_t>(p);
            carry = static_cast<kiv_uint32_t>(p >> 32);
        }
        if (hi < len - 1) {
            if (carry != 0) {
                limb[++hi] = carry;
            }
            carry = 0;
        }
        // The digits left the top limb's place: what stays is the fraction.
        while (lo <= hi && limb[lo] == 0) {
            ++lo;
        }
        while (hi >= lo && limb[hi] == 0) {
            --hi;
        }
        return carry;
    }
};

// The fraction m / 2^s as limbs (s > 0, m < 2^64 with m < 2^s).
void make_fraction(kiv_uint64_t m, int s, Fraction *f) {
    const int len = (s + 31) / 32;
    const int shift = len * 32 - s;  // aligns the binary point to a limb
    for (int i = 0; i < len; ++i) {
        f->limb[i] = 0;
    }
    // m << shift spans at most three limbs from limb 0 up.
    const kiv_uint32_t lo = static_cast<kiv_uint32_t>(m);
    const kiv_uint32_t hi = static_cast<kiv_uint32_t>(m >> 32);
    if (shift == 0) {
        f->limb[0] = lo;
        if (len > 1) {
            f->limb[1] = hi;
        }
    } else {
        f->limb[0] = lo << shift;
        if (len > 1) {
            f->limb[1] = (hi << shift) | (lo >> (32 - shift));
        }
        if (len > 2) {
            f->limb[2] = hi >> (32 - shift);
        }
    }
    f->len = len;
    f->lo = 0;
    f->hi = len - 1;
    while (f->lo <= f->hi && f->limb[f->lo] == 0) {
        ++f->lo;
    }
    while (f->hi >= f->lo && f->limb[f->hi] == 0) {
        --f->hi;
    }
}

// Rounds the digits buf[0..t-1] half up by the digit at t and ends the
// string; a carry out of the first digit makes it "1" and moves the point
// (f style keeps one digit more, e style the same number).
void round_digits(char *buf, int t, int *decpt, bool eflag) {
    int end = t;
    int i = t;
    buf[i] = static_cast<char>(buf[i] + 5);
    while (buf[i] > '9') {
        buf[i] = '0';
        if (i > 0) {
            ++buf[--i];
        } else {
            buf[i] = '1';
            ++*decpt;
            if (!eflag) {
                if (end > 0) {
                    buf[end] = '0';
                }
                ++end;
            }
        }
    }
    buf[end] = '\0';
}

// A finite double as m * 2^e with m odd; false, nothing stored, for zero.
bool decompose(double arg, kiv_uint64_t *m_out, int *e_out) {
    kiv_uint64_t bits;
    std::memcpy(&bits, &arg, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    kiv_uint64_t m = bits & ((kiv_uint64_t{1} << 52) - 1);
    int e;
    if (biased == 0) {
        e = -1074;
    } else {
        m |= kiv_uint64_t{1} << 52;
        e = biased - 1075;
    }
    if (m == 0) {
        return false;
    }
    // Trailing zero bits say nothing; without them more values fit the
    // 64-bit paths.
    while ((m & 1) == 0) {
        m >>= 1;
        ++e;
    }
    *m_out = m;
    *e_out = e;
    return true;
}

// Where the digits stand once the leading ones are written: pos digits in
// the buffer, the point after the first `point` of them (negative: that
// many zeros lie between the point and the first digit), and whether
// fraction bits remain to be turned into digits.
struct Lead {
    int pos = 0;
    int point = 0;
    bool have_frac = false;
};

// The digits of the integer m * 2^e (e >= 0), forwards at buf.
Lead integer_lead(kiv_uint64_t m, int e, char *buf) {
    Lead lead;
    if (e <= 11) {
        lead.pos = put_u64(m << e, buf);
    } else {
        kiv_uint32_t limbs[kIntLimbs] = {};
        const int word = e / 32;
        const int bit = e % 32;
        const kiv_uint32_t lo = static_cast<kiv_uint32_t>(m);
        const kiv_uint32_t hi = static_cast<kiv_uint32_t>(m >> 32);
        limbs[word] = lo << bit;
        limbs[word + 1] = bit == 0 ? hi : (hi << bit) | (lo >> (32 - bit));
        limbs[word + 2] = bit == 0 ? 0 : hi >> (32 - bit);
        int top = word + 2;
        while (top > 0 && limbs[top] == 0) {
            --top;
        }
        lead.pos = put_limbs(limbs, top, buf);
    }
    lead.point = lead.pos;
    return lead;
}

// The leading digits of m / 2^s (s > 0), forwards at buf: those of its
// integer part, or for a value below 1 its first non-zero digits, the
// leading zeros only counted. What is left of the fraction goes to *frac.
// false when the rounding position lies before the first digit (which, in
// f style, can end the work early: past ndigits zeros).
bool fraction_lead(kiv_uint64_t m, int s, int ndigits, bool eflag, char *buf, Fraction *frac, Lead *lead) {
    const kiv_uint64_t ipart = s < 64 ? m >> s : 0;
    const kiv_uint64_t fpart = s < 64 ? m & ((kiv_uint64_t{1} << s) - 1) : m;
    if (ipart != 0) {
        lead->pos = put_u64(ipart, buf);
    }
    lead->point = lead->pos;
    if (fpart != 0) {
        make_fraction(fpart, s, frac);
        lead->have_frac = true;
    }
    if (ipart != 0) {
        return true;
    }
    int zeros = 0;
    kiv_uint32_t chunk;
    while ((chunk = frac->times_pow10(9)) == 0) {
        zeros += 9;
        if (!eflag && zeros > ndigits) {
            return false;
        }
    }
    const int n = count_digits32(chunk);
    zeros += 9 - n;
    lead->point = -zeros;
    if ((eflag ? ndigits : ndigits + lead->point) < 0) {
        return false;
    }
    put_digits(chunk, n, buf);
    lead->pos = n;
    lead->have_frac = !frac->is_zero();
    return true;
}

// Fraction digits from lead.pos up to and including the rounding digit at
// t (an exhausted fraction continues with zeros), then the rounding.
void finish_digits(Fraction *frac, Lead lead, int t, bool eflag, char *buf, int *decpt) {
    int pos = lead.pos;
    bool have_frac = lead.have_frac;
    while (pos <= t && pos < kFpDigitBufSize) {
        int k = t + 1 - pos;
        if (k > 9) {
            k = 9;
        }
        if (pos + k > kFpDigitBufSize) {
            k = kFpDigitBufSize - pos;
        }
        if (have_frac) {
            put_digits(frac->times_pow10(k), k, buf + pos);
            have_frac = !frac->is_zero();
        } else {
            std::memset(buf + pos, '0', static_cast<std::size_t>(k));
        }
        pos += k;
    }
    if (t >= kFpDigitBufSize) {
        buf[kFpDigitBufSize - 1] = '\0';
        return;
    }
    round_digits(buf, t, decpt, eflag);
}

// With eflag, ndigits counts significant digits, otherwise digits after the
// point.
char *kiv_cvt(double arg, int ndigits, int *decpt, bool *sign, bool eflag, char *buf) {
    if (ndigits > kFpMaxDigits) {
        ndigits = kFpMaxDigits;
    }
    // Negative zero compares equal to zero and counts as positive.
    *sign = arg < 0;
    kiv_uint64_t m;
    int e;
    if (!decompose(arg, &m, &e)) {
        // Zero: a point position of 0 and zeros up to the rounding position.
        *decpt = 0;
        std::memset(buf, '0', static_cast<std::size_t>(ndigits));
        buf[ndigits] = '\0';
        return buf;
    }
    Fraction frac;
    Lead lead;
    if (e >= 0) {
        lead = integer_lead(m, e, buf);
    } else if (!fraction_lead(m, -e, ndigits, eflag, buf, &frac, &lead)) {
        *decpt = -ndigits;
        buf[0] = '\0';
        return buf;
    }
    *decpt = lead.point;
    finish_digits(&frac, lead, eflag ? ndigits : ndigits + lead.point, eflag, buf, decpt);
    return buf;
}

}  // namespace

namespace kiv {

char *kiv_ecvt(double arg, int ndigits, int *decpt, bool *sign, char *buf) noexcept {
    return kiv_cvt(arg, ndigits, decpt, sign, true, buf);
}

char *kiv_fcvt(double arg, int ndigits, int *decpt, bool *sign, char *buf) noexcept {
    return kiv_cvt(arg, ndigits, decpt, sign, false, buf);
}

}  // namespace kiv
