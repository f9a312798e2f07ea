// UTF-8 and UCS-2 converters. Pure logic: no system calls, so the rules can
// be checked on any host.
#include "kiv_utf8.h"

namespace {

constexpr bool is_low_surrogate(unsigned w) noexcept {
    return (w & 0xFC00) == 0xDC00;
}
constexpr bool is_high_surrogate(unsigned w) noexcept {
    return (w & 0xFC00) == 0xD800;
}

}  // namespace

extern "C" {

KIV_DECLARE(kiv_status_t)
kiv_conv_utf8_to_ucs2(const char *in, kiv_size_t *inbytes, kiv_uint16_t *out, kiv_size_t *outwords) {
    const auto *src = reinterpret_cast<const unsigned char *>(in);
    while (*inbytes > 0 && *outwords > 0) {
        const unsigned lead = *src;
        if (lead < 0x80) {
            *out++ = static_cast<kiv_uint16_t>(lead);
            ++src;
            --*inbytes;
            --*outwords;
            continue;
        }
        if ((lead & 0xC0) == 0x80) {
            return KIV_EINVAL;  // a continuation byte where a character should start
        }
        // Each further high bit set in the lead byte announces one more
        // continuation byte; more than three would exceed U+10FFFF anyway.
        unsigned mask = 0xE0;
        kiv_size_t expect = 1;
        while ((lead & mask) == mask) {
            mask |= mask >> 1;
            if (++expect > 3) {
                return KIV_EINVAL;
            }
        }
        unsigned value = lead & ~mask & 0xFF;
        if (*inbytes <= expect) {
            return KIV_INCOMPLETE;
        }
        // The lead payload and the first continuation byte are enough to
        // reject every overlong form, the surrogate range and values above
        // U+10FFFF before anything is read further.
        const unsigned c1 = src[1];
        if (expect == 1) {
            if ((value & 0x1E) == 0) {
                return KIV_EINVAL;
            }
        } else {
            if (value == 0 && (c1 & 0x3F & (mask << 1)) == 0) {
                return KIV_EINVAL;
            }
            if (expect == 2 && value == 0x0D && (c1 & 0x20) != 0) {
                return KIV_EINVAL;
            }
            if (expect == 3 && (value > 4 || (value == 4 && (c1 & 0x30) != 0))) {
                return KIV_EINVAL;
            }
        }
        if (*outwords < (expect == 3 ? 2u : 1u)) {
            break;  // the character does not fit; the caller sees input left
        }
        for (kiv_size_t i = 1; i <= expect; ++i) {
            const unsigned c = src[i];
            if ((c & 0xC0) != 0x80) {
                return KIV_EINVAL;
            }
            value = (value << 6) | (c & 0x3F);
        }
        src += expect + 1;
        *inbytes -= expect + 1;
        if (value < 0x10000) {
            *out++ = static_cast<kiv_uint16_t>(value);
            --*outwords;
        } else {
            value -= 0x10000;
            *out++ = static_cast<kiv_uint16_t>(0xD800 | (value >> 10));
            *out++ = static_cast<kiv_uint16_t>(0xDC00 | (value & 0x3FF));
            *outwords -= 2;
        }
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(kiv_status_t)
kiv_conv_ucs2_to_utf8(const kiv_uint16_t *in, kiv_size_t *inwords, char *out, kiv_size_t *outbytes) {
    auto *dst = reinterpret_cast<unsigned char *>(out);
    while (*inwords > 0 && *outbytes > 0) {
        const unsigned word = *in;
        if (word < 0x80) {
            *dst++ = static_cast<unsigned char>(word);
            ++in;
            --*inwords;
            --*outbytes;
            continue;
        }
        unsigned value = word;
        kiv_size_t used = 1;
        if (is_low_surrogate(word)) {
            return KIV_EINVAL;
        }
        if (is_high_surrogate(word)) {
            if (*inwords < 2) {
                return KIV_INCOMPLETE;
            }
            if (!is_low_surrogate(in[1])) {
                return KIV_EINVAL;
            }
            value = (((word & 0x3FF) << 10) | (in[1] & 0x3FFu)) + 0x10000;
            used = 2;
        }
        // Continuation bytes: one carries 6 bits beyond the 5 of a two-byte
        // lead, and each further one adds 5 bits of capacity.
        kiv_size_t need = 1;
        for (unsigned rest = value >> 11; rest != 0; rest >>= 5) {
            ++need;
        }
        if (need >= *outbytes) {
            break;  // the character does not fit; the caller sees input left
        }
        in += used;
        *inwords -= used;
        *outbytes -= need + 1;
        unsigned marker = 0x80;
        for (kiv_size_t i = need; i > 0; --i) {
            dst[i] = static_cast<unsigned char>(0x80 | (value & 0x3F));
            value >>= 6;
            marker = (marker >> 1) | 0x80;
        }
        dst[0] = static_cast<unsigned char>(value | marker);
        dst += need + 1;
    }
    return KIV_SUCCESS;
}

}  // extern "C"
