// The exact floating-point digit generator behind the formatter's "f", "e"
// and "g" conversions.
#pragma once

namespace kiv {

// The generator never yields more than this many digits after the point (f
// style) or significant digits (e style).
inline constexpr int kFpMaxDigits = 78;
// The digit buffer holds every integer digit of the largest double (309) plus
// kFpMaxDigits more, the rounding digit, a carry out of the first digit and
// the NUL, so that large magnitudes keep all their digits.
inline constexpr int kFpDigitBufSize = 400;

// A NUL-terminated digit string for arg in buf (of kFpDigitBufSize bytes),
// rounded half up at the requested position; the point position goes to
// *decpt and the sign to *sign (negative zero counts as positive). arg must
// be finite. kiv_ecvt gives ndigits significant digits, kiv_fcvt
// ndigits digits after the point (both at most kFpMaxDigits).
char *kiv_ecvt(double arg, int ndigits, int *decpt, bool *sign, char *buf) noexcept;
char *kiv_fcvt(double arg, int ndigits, int *decpt, bool *sign, char *buf) noexcept;

}  // namespace kiv
