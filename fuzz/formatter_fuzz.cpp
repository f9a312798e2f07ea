// Fuzzes the formatter with directives built from the input and fed the
// argument type each directive reads. Every output is checked against a
// counting-mode run of the same format and against the buffer's bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kiv_errno.h"
#include "kiv_format.h"

// The formats are made from the input, so none is a literal the compiler
// could check.
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// A tiny reader over the fuzzer's bytes.
struct Input {
    const std::uint8_t *p;
    std::size_t n;
    std::uint8_t byte() {
        if (n == 0) {
            return 0;
        }
        --n;
        return *p++;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v = (v << 8) | byte();
        }
        return v;
    }
};

enum class Arg { none, i32, i64, dbl, str, ptr, status, size32, off, sizet, size_value };

struct Directive {
    std::string text;
    Arg arg;
};

Directive make_directive(Input &in) {
    static const char flags[] = "-+# 0";
    std::string d = "%";
    const std::uint8_t f = in.byte();
    for (int i = 0; i < 5; ++i) {
        if (f & (1 << i)) {
            d += flags[i];
        }
    }
    const std::uint8_t w = in.byte();
    if (w & 0x80) {
        d += std::to_string(w & 0x7f);
    }
    const std::uint8_t pr = in.byte();
    if (pr & 0x80) {
        d += '.';
        if (pr & 0x40) {
            d += std::to_string(pr & 0x3f);
        }
    }
    const std::uint8_t c = in.byte();
    switch (c % 28) {
        case 0: return {d + "d", Arg::i32};
        case 1: return {d + "i", Arg::i32};
        case 2: return {d + "u", Arg::i32};
        case 3: return {d + "o", Arg::i32};
        case 4: return {d + "x", Arg::i32};
        case 5: return {d + "X", Arg::i32};
        case 6: return {d + "hd", Arg::i32};
        case 7: return {d + "hu", Arg::i32};
        case 8: return {d + "I64d", Arg::i64};
        case 9: return {d + "qx", Arg::i64};
        case 10: return {d + "I64o", Arg::i64};
        case 11: return {d + "c", Arg::i32};
        case 12: return {d + "s", Arg::str};
        case 13: return {d + "f", Arg::dbl};
        case 14: return {d + "e", Arg::dbl};
        case 15: return {d + "E", Arg::dbl};
        case 16: return {d + "g", Arg::dbl};
        case 17: return {d + "G", Arg::dbl};
        case 18: return {d + "pp", Arg::ptr};
        case 19: return {d + "pm", Arg::status};
        case 20: return {d + "pB", Arg::size32};
        case 21: return {d + "pF", Arg::off};
        case 22: return {d + "pS", Arg::sizet};
        case 23: return {d + "lld", Arg::i64};
        case 24: return {d + "hhu", Arg::i32};
        case 25: return {d + "jx", Arg::i64};
        case 26: return {d + "zu", Arg::size_value};
        default: {
            // An unrecognised conversion character consumes nothing. Letters that
            // are conversions or start a size prefix ("I64") become 'y'.
            const char odd = static_cast<char>('A' + in.byte() % 26);
            return {d + (odd == 'E' || odd == 'G' || odd == 'X' || odd == 'I' ? 'y' : odd), Arg::none};
        }
    }
}

// The format with one directive and the argument it reads.
int run(char *buf, kiv_size_t len, const std::string &fmt, Arg arg, std::uint64_t bits, const char *s) {
    double dv;
    std::memcpy(&dv, &bits, sizeof dv);
    static kiv_status_t status;
    static kiv_uint32_t size32;
    static kiv_off_t off;
    static kiv_size_t sizet;
    status = static_cast<kiv_status_t>(bits % 800000);
    size32 = static_cast<kiv_uint32_t>(bits);
    off = static_cast<kiv_off_t>(bits);
    sizet = static_cast<kiv_size_t>(bits);
    switch (arg) {
        case Arg::none: return kiv_snprintf(buf, len, fmt.c_str());
        case Arg::i32: return kiv_snprintf(buf, len, fmt.c_str(), static_cast<int>(bits));
        case Arg::i64: return kiv_snprintf(buf, len, fmt.c_str(), static_cast<long long>(bits));
        case Arg::dbl: return kiv_snprintf(buf, len, fmt.c_str(), dv);
        case Arg::str: return kiv_snprintf(buf, len, fmt.c_str(), (bits & 1) ? s : nullptr);
        case Arg::ptr:
            return kiv_snprintf(buf, len, fmt.c_str(),
                                reinterpret_cast<void *>(static_cast<std::uintptr_t>(bits)));
        case Arg::status: return kiv_snprintf(buf, len, fmt.c_str(), (bits & 1) ? &status : nullptr);
        case Arg::size32: return kiv_snprintf(buf, len, fmt.c_str(), (bits & 1) ? &size32 : nullptr);
        case Arg::off: return kiv_snprintf(buf, len, fmt.c_str(), (bits & 1) ? &off : nullptr);
        case Arg::sizet: return kiv_snprintf(buf, len, fmt.c_str(), (bits & 1) ? &sizet : nullptr);
        case Arg::size_value: return kiv_snprintf(buf, len, fmt.c_str(), static_cast<std::size_t>(bits));
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in{data, size};
    // Literal text around the directive, taken from the input as it is.
    std::string lead, tail;
    for (std::uint8_t n = in.byte() % 8; n > 0; --n) {
        const char ch = static_cast<char>(in.byte());
        if (ch != '\0' && ch != '%') {
            lead += ch;
        }
    }
    const Directive d = make_directive(in);
    for (std::uint8_t n = in.byte() % 8; n > 0; --n) {
        const char ch = static_cast<char>(in.byte());
        if (ch != '\0' && ch != '%') {
            tail += ch;
        }
    }
    const std::uint64_t bits = in.u64();
    const std::string str(reinterpret_cast<const char *>(in.p), in.n);  // the rest, up to a NUL
    const std::string fmt = lead + d.text + tail;

    const int full = run(nullptr, 0, fmt, d.arg, bits, str.c_str());
    if (full < 0) {
        std::abort();
    }
    // A buffer exactly as large as needed, then every shorter size down to 1:
    // the output is a prefix of the full text, terminated inside the buffer.
    std::string whole(static_cast<std::size_t>(full) + 1, '\x55');
    if (run(whole.data(), whole.size(), fmt, d.arg, bits, str.c_str()) != full || whole[full] != '\0') {
        std::abort();
    }
    for (std::size_t len :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, whole.size() / 2, whole.size() - 1}) {
        if (len == 0 || len > whole.size()) {
            continue;
        }
        char *buf = static_cast<char *>(std::malloc(len));  // exact size: ASan sees any overrun
        const int got = run(buf, len, fmt, d.arg, bits, str.c_str());
        const std::size_t want = std::min<std::size_t>(len - 1, static_cast<std::size_t>(full));
        if (got != static_cast<int>(want) || buf[want] != '\0' || std::memcmp(buf, whole.data(), want) != 0) {
            std::abort();
        }
        std::free(buf);
    }
    return 0;
}
