#!/usr/bin/env python3
"""Writes fp_vectors.inc: floating-point directives and the text the
formatter must produce for them, with the digits taken from Python's decimal
module (the exact value of each double, rounded half up at the requested
precision) and laid out by the library's own rules for "f", "e" and "g".

Run it from anywhere: python3 tests/strings/gen_fp_vectors.py
The output is deterministic (fixed seed), so a regenerated file only changes
when this script does.
"""
import os
import random
import struct
from decimal import Decimal, ROUND_HALF_UP, getcontext

getcontext().prec = 2000
MAX_DIGITS = 78


def exact(x):
    return Decimal(x)  # exact binary value


def digits_e(x, d):
    """d significant digits of |x| rounded half up, and the point position."""
    if x == 0:
        return "0" * d, 0
    v = abs(exact(x))
    n = v.adjusted()
    i = int(v.scaleb(d - 1 - n).quantize(Decimal(1), rounding=ROUND_HALF_UP))
    if i >= 10 ** d:
        i //= 10
        n += 1
    return str(i), n + 1


def digits_f(x, d):
    """Digits of |x| rounded half up to d places, and the point position."""
    if x == 0:
        return "0" * d, 0
    v = abs(exact(x))
    r2 = v.adjusted() + 1
    t = d + r2
    if t < 0:
        return "", -d
    i = int(v.scaleb(d).quantize(Decimal(1), rounding=ROUND_HALF_UP))
    if i == 0:
        return "", r2
    s = str(i)
    return s, r2 + (len(s) - t)


def conv_f(x, prec, alt):
    prec = min(prec, MAX_DIGITS)
    digits, p = digits_f(x, prec)
    if p <= 0:
        s = "0"
        if prec > 0:
            s += "." + "0" * (-p)
        elif alt:
            s += "."
        s += digits
    else:
        s = digits[:p]
        if prec > 0 or alt:
            s += "."
        s += digits[p:]
    return ("-" if x < 0 else "") + s


def conv_e(x, prec, alt, letter):
    # The generator gives at most 78 significant digits, also when the
    # precision asks for 78 after the point.
    prec = min(prec, MAX_DIGITS)
    digits, p = digits_e(x, min(prec + 1, MAX_DIGITS))
    s = digits[0]
    if prec > 0 or alt:
        s += "."
    s += digits[1:] + letter
    exp = p - 1
    if exp == 0:
        s += "+00"
    else:
        s += ("-" if exp < 0 else "+") + "%02d" % abs(exp)
    return ("-" if x < 0 else "") + s


def conv_g(x, prec, alt, letter):
    d = 1 if prec == 0 else min(prec, MAX_DIGITS)
    digits, p = digits_e(x, d)
    out = ""
    n = d
    while n > 1 and digits[n - 1] == "0":
        n -= 1
    if (p >= 0 and p - n > 4) or p < -3:
        exp = p - 1
        out += digits[0] + "." + digits[1:n] + "e" + ("-" if exp < 0 else "+") + str(abs(exp))
    else:
        if p <= 0:
            if digits[0] != "0":
                out += "."
            out += "0" * (-p)
        for i in range(1, n + 1):
            out += digits[i - 1]
            if i == p:
                out += "."
        if n < p:
            out += "0" * (p - n) + "."
    if out.endswith(".") and not alt:
        out = out[:-1]
    if alt and "." not in out:
        out += "."
    if letter == "G":
        out = out.replace("e", "E", 1)
    return ("-" if x < 0 else "") + out


def render(x, conv, prec, alt):
    if conv == "f":
        return conv_f(x, prec, alt)
    if conv in "eE":
        return conv_e(x, prec, alt, conv)
    return conv_g(x, prec, alt, conv)


def from_bits(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def values(rng):
    out = []
    # Any finite double, every exponent alike.
    while len(out) < 1000:
        x = from_bits(rng.getrandbits(64))
        if x == x and abs(x) != float("inf"):
            out.append(x)
    # Magnitudes programs print, with random digits.
    for _ in range(1500):
        out.append(rng.uniform(1, 10) * 10.0 ** rng.randint(-12, 20) * rng.choice((1, -1)))
    # Short decimals: their doubles lie just off a tie.
    for _ in range(700):
        out.append(rng.randint(0, 10 ** rng.randint(1, 9)) / 10.0 ** rng.randint(0, 8))
    # Exact binary ties at many positions: half up decides them.
    for _ in range(700):
        n = rng.randint(1, 30)
        out.append((2 * rng.randint(0, 2 ** 20) + 1) / 2.0 ** n * 10.0 ** rng.randint(0, 6))
    # Integers around 2^53 and 2^64, powers of ten, extremes.
    for base in (2.0 ** 53, 2.0 ** 64, 1e15, 1e16, 1e17, 1e22, 1e23):
        for k in range(-8, 9):
            out.append(base + k * (base / 2 ** 52))
    # Powers of two: a single significant bit, the exponent alone places it.
    out += [2.0 ** k for k in range(-1074, 1024, 41)] + [2.0 ** 1023, 2.0 ** -1074, 2.0 ** -1022]
    out += [8274784298018273.0, 2.252e+23, 5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
            1.7976931348623157e308, 0.1, 0.2, 0.3, 1 / 3, 2 / 3, 0.5, 2.5, 1e-300, 1e300, 123456789.0,
            0.0, -0.0, 1.0, 9.5, 0.05, 0.15, 0.25, 0.35, 1e-5, 1e-4, 100000.0, 999999.5, 9999995.0]
    return out


def precision(rng):
    r = rng.random()
    if r < 0.6:
        return rng.randint(0, 20)
    if r < 0.97:
        return rng.randint(0, MAX_DIGITS)
    return rng.randint(MAX_DIGITS + 1, 120)


def main():
    rng = random.Random(20)
    lines = []
    for x in values(rng):
        for conv in rng.sample("feEgG", 2):
            # "f" of huge magnitudes with a long tail makes long lines; keep
            # a few of them.
            if conv == "f" and abs(x) >= 1e40 and rng.random() < 0.9:
                conv = "e"
            prec = precision(rng)
            alt = rng.random() < 0.1
            fmt = "%" + ("#" if alt else "") + "." + str(prec) + conv
            text = render(x, conv, prec, alt)
            lines.append('{0x%016xull, "%s", "%s"},' % (bits(x), fmt, text))
        # The default precision.
        conv = rng.choice("feg")
        lines.append('{0x%016xull, "%%%s", "%s"},' % (bits(x), conv, render(x, conv, 6, False)))
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "fp_vectors.inc"), "w") as f:
        f.write("// Generated by gen_fp_vectors.py: {bits of the double, directive, text}.\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
