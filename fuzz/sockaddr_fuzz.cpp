// Fuzzes the address texts: the input is read as an IPv4 or IPv6 text, a
// host:port text and a subnet (address "/" mask), and its first bytes as a
// raw address. Checked: every text that converts comes back from the
// binary form as a text that converts to the same bytes and fits the
// documented buffer sizes (and not one byte less); raw addresses survive
// text and back; host:port splitting either succeeds with a port in range
// and a bracketed address that converts, or clears every output; a subnet's
// network has no bits outside its mask; "%pI" stays inside its buffer.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kiv_format.h"
#include "kiv_network.h"
#include "kiv_pools.h"

namespace {

using fuzz::check;

void text_round_trip(int family, const char *text) {
    const int n = family == KIV_INET ? 4 : 16;
    unsigned char bytes[16];
    if (kiv_inet_pton(family, text, bytes) != 1) {
        return;
    }
    char out[KIV_INET6_ADDRSTRLEN];
    check(kiv_inet_ntop(family, bytes, out, sizeof out) != nullptr);
    const std::size_t len = std::strlen(out);
    check(len < static_cast<std::size_t>(family == KIV_INET ? KIV_INET_ADDRSTRLEN : KIV_INET6_ADDRSTRLEN));
    unsigned char again[16];
    check(kiv_inet_pton(family, out, again) == 1);
    check(std::memcmp(bytes, again, static_cast<std::size_t>(n)) == 0);
    if (family == KIV_INET6) {
        // Exactly the text's size fits; one byte less does not.
        auto exact = std::make_unique<char[]>(len + 1);
        check(kiv_inet_ntop(family, bytes, exact.get(), len + 1) != nullptr);
        check(kiv_inet_ntop(family, bytes, exact.get(), len) == nullptr);
    }
}

void raw_round_trip(const std::uint8_t *data, std::size_t size) {
    unsigned char raw[16] = {};
    std::memcpy(raw, data, size < 16 ? size : 16);
    char out[KIV_INET6_ADDRSTRLEN];
    check(kiv_inet_ntop(KIV_INET6, raw, out, sizeof out) != nullptr);
    unsigned char back[16];
    check(kiv_inet_pton(KIV_INET6, out, back) == 1);
    check(std::memcmp(raw, back, 16) == 0);
    check(kiv_inet_ntop(KIV_INET, raw, out, sizeof out) != nullptr);
    check(kiv_inet_pton(KIV_INET, out, back) == 1);
    check(std::memcmp(raw, back, 4) == 0);
}

void split(const char *text, kiv_pool_t *pool) {
    char *addr = nullptr;
    char *scope = nullptr;
    kiv_port_t port = 0;
    const kiv_status_t rv = kiv_parse_addr_port(&addr, &scope, &port, text, pool);
    if (rv != KIV_SUCCESS) {
        check(rv == KIV_EINVAL);
        check(addr == nullptr && scope == nullptr && port == 0);
        return;
    }
    check(addr != nullptr || port != 0);
    if (text[0] == '[') {
        unsigned char b[16];
        check(addr != nullptr && kiv_inet_pton(KIV_INET6, addr, b) == 1);
    }
}

void subnet(const std::string &text, kiv_pool_t *pool) {
    const std::size_t slash = text.find('/');
    const std::string ip = text.substr(0, slash);
    const std::string mask = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    auto ipc = fuzz::exact(ip);
    auto maskc = fuzz::exact(mask);
    kiv_ipsubnet_t *sub = nullptr;
    if (kiv_ipsubnet_create(&sub, ipc.get(), slash == std::string::npos ? nullptr : maskc.get(), pool) !=
        KIV_SUCCESS) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        check((sub->network[i] & ~sub->mask[i]) == 0);
    }
}

void format(const std::uint8_t *data, std::size_t size, kiv_pool_t *pool) {
    auto *sa = static_cast<kiv_sockaddr_t *>(kiv_pcalloc(pool, sizeof(kiv_sockaddr_t)));
    sa->pool = pool;
    kiv_sockaddr_vars_set(sa, (data[0] & 1) ? KIV_INET6 : KIV_INET, static_cast<kiv_port_t>(data[0] * 257));
    std::memcpy(sa->ip, data, size < static_cast<std::size_t>(sa->ip_len) ? size : sa->ip_len);
    if (data[0] & 2) {
        sa->ip_text_size = static_cast<kiv_int32_t>(data[0]) - 128;  // a record filled by hand
    }
    char buf[80];
    const int n = kiv_snprintf(buf, sizeof buf, "%pI", sa);
    check(n >= 0 && n < static_cast<int>(sizeof buf));
    check(std::strlen(buf) == static_cast<std::size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0 || size > 512) {
        return 0;
    }
    fuzz::start_pools();
    kiv_pool_t *pool = nullptr;
    check(kiv_pool_create(&pool, nullptr) == KIV_SUCCESS);
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    auto exact = fuzz::exact(text);
    text_round_trip(KIV_INET, exact.get());
    text_round_trip(KIV_INET6, exact.get());
    raw_round_trip(data, size);
    split(exact.get(), pool);
    subnet(text, pool);
    format(data, size, pool);
    kiv_pool_destroy(pool);
    return 0;
}
