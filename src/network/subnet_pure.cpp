// IP subnets: made from an address text and a mask (a bit count, a dotted
// IPv4 mask, or for IPv4 a short network prefix), and tested against
// address records. Pure logic.
#include <cstdlib>
#include <cstring>

#include "internal/platform.h"
#include "network/addr_internal.h"

namespace {

// Contains ':' anywhere, or only digits and '.'.
bool looks_like_ip(const char *s) noexcept {
    // This only tells KIV_EINVAL from KIV_EBADIP: a text such as a host name stops here, while
    // anything with a colon is left for the parsers to judge.
    if (std::strchr(s, ':') != nullptr) {
        return true;
    }
    for (; *s != '\0'; ++s) {
        if (!((*s >= '0' && *s <= '9') || *s == '.')) {
            return false;
        }
    }
    return true;
}

// A network prefix of one to four dotted decimal groups: "10.1" is
// 10.1.0.0 with mask 255.255.0.0.
kiv_status_t parse_network(kiv_ipsubnet_t *ipsub, const char *network) noexcept {
    if (std::strlen(network) > 15) {
        return KIV_EBADIP;
    }
    kiv_uint32_t net = 0;
    kiv_uint32_t mask = 0;
    int shift = 24;
    const char *s = network;
    while (*s != '\0') {
        // The shift runs 24, 16, 8, 0, so a fifth group arrives with -8 and is refused before it
        // could be used as a shift count.
        if (shift < 0) {
            return KIV_EBADIP;
        }
        if (!(*s >= '0' && *s <= '9')) {
            return KIV_EBADIP;
        }
        // No leading zeros, as in a full address (kiv_inet_pton): "010"
        // would be octal to other readers.
        if (s[0] == '0' && s[1] >= '0' && s[1] <= '9') {
            return KIV_EBADIP;
        }
        unsigned octet = 0;
        while (*s >= '0' && *s <= '9') {
            octet = octet * 10 + static_cast<unsigned>(*s - '0');
            // Tested after each digit, so a long run of digits is refused before the sum can
            // overflow.
            if (octet > 255) {
                return KIV_EBADIP;
            }
            ++s;
        }
        // One dot may end the text: "10." gives the same as "10". In "10..1" the second dot fails
        // the digit test above.
        if (*s == '.') {
            ++s;
        } else if (*s != '\0') {
            return KIV_EBADIP;
        }
        net |= octet << shift;
        mask |= 0xFFu << shift;
        shift -= 8;
    }
    // The words were built in host order; the swap gives them the byte order of the address bytes
    // that kiv_ipsubnet_test copies and compares unswapped.
    ipsub->network[0] = kiv::byteswap32(net);
    ipsub->mask[0] = kiv::byteswap32(mask);
    ipsub->family = KIV_INET;
    return KIV_SUCCESS;
}

// Full addresses go first and leave the mask alone; only the short prefix form writes its own
// mask, so it is allowed only when the caller gave none.
kiv_status_t parse_ip(kiv_ipsubnet_t *ipsub, const char *ipstr, bool network_allowed) noexcept {
    if (kiv_inet_pton(KIV_INET6, ipstr, ipsub->network) == 1) {
        // kiv_ipsubnet_test compares a mapped address with IPv4 subnets only, so a subnet written
        // in mapped form could never match one.
        if (kiv::is_v4mapped(reinterpret_cast<const unsigned char *>(ipsub->network))) {
            return KIV_EBADIP;
        }
        ipsub->family = KIV_INET6;
        return KIV_SUCCESS;
    }
    if (kiv_inet_pton(KIV_INET, ipstr, ipsub->network) == 1) {
        ipsub->family = KIV_INET;
        return KIV_SUCCESS;
    }
    return network_allowed ? parse_network(ipsub, ipstr) : KIV_EBADIP;
}

}  // namespace

extern "C" {

// The new object is stored in *ipsub before the texts are parsed, so after KIV_EBADIP or
// KIV_EBADMASK it points to an unfinished subnet; use it only on KIV_SUCCESS.
KIV_DECLARE(kiv_status_t)
kiv_ipsubnet_create(kiv_ipsubnet_t **ipsub, const char *ipstr, const char *mask_or_numbits,
                    kiv_pool_t *pool) {
    if (!looks_like_ip(ipstr)) {
        return KIV_EINVAL;
    }
    auto *sub = static_cast<kiv_ipsubnet_t *>(kiv_pcalloc(pool, sizeof(kiv_ipsubnet_t)));
    *ipsub = sub;
    if (sub == nullptr) {
        return KIV_ENOMEM;
    }
    // All ones is the default: a full address without a mask matches just itself.
    for (kiv_uint32_t &m : sub->mask) {
        m = 0xFFFFFFFFu;
    }
    if (const kiv_status_t rv = parse_ip(sub, ipstr, mask_or_numbits == nullptr); rv != KIV_SUCCESS) {
        return rv;
    }
    if (mask_or_numbits != nullptr) {
        const long maxbits = sub->family == KIV_INET6 ? 128 : 32;
        char *endptr = nullptr;
        const long bits = std::strtol(mask_or_numbits, &endptr, 10);
        if (*mask_or_numbits != '\0' && *endptr == '\0' && bits > 0 && bits <= maxbits) {
            std::memset(sub->mask, 0, sizeof sub->mask);
            long left = bits;
            int word = 0;
            while (left > 32) {
                sub->mask[word++] = 0xFFFFFFFFu;
                left -= 32;
            }
            // For 40 bits, word 0 is already all ones and 8 are left, giving 0xFF000000. 32 is
            // handled apart because shifting a 32-bit value by 32 is undefined.
            const kiv_uint32_t last = left == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> left);
            sub->mask[word] = kiv::byteswap32(last);
        } else if (kiv_inet_pton(KIV_INET, mask_or_numbits, sub->mask) == 1 && sub->family == KIV_INET) {
            // A dotted mask is used as given; it need not be contiguous.
        } else {
            return KIV_EBADMASK;
        }
    }
    for (int i = 0; i < 4; ++i) {
        sub->network[i] &= sub->mask[i];
    }
    return KIV_SUCCESS;
}

KIV_DECLARE(int) kiv_ipsubnet_test(kiv_ipsubnet_t *ipsub, kiv_sockaddr_t *sa) {
    if (sa->family == KIV_INET && sa->ip != nullptr) {
        kiv_uint32_t v4;
        std::memcpy(&v4, sa->ip, 4);
        return ipsub->family == KIV_INET && (v4 & ipsub->mask[0]) == ipsub->network[0];
    }
    if (kiv::sockaddr_is_v4mapped(sa)) {
        kiv_uint32_t v4;
        std::memcpy(&v4, static_cast<const unsigned char *>(sa->ip) + 12, 4);
        return ipsub->family == KIV_INET && (v4 & ipsub->mask[0]) == ipsub->network[0];
    }
    if (sa->family == KIV_INET6 && ipsub->family == KIV_INET6 && sa->ip != nullptr) {
        kiv_uint32_t words[4];
        std::memcpy(words, sa->ip, 16);
        for (int i = 0; i < 4; ++i) {
            if ((words[i] & ipsub->mask[i]) != ipsub->network[i]) {
                return 0;
            }
        }
        return 1;
    }
    return 0;
}

}  // extern "C"
