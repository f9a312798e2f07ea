// What the address logic shares between its files. None of it calls the
// system, so it also builds natively, where the sanitizers and the fuzzer
// run; the system lookups live in resolve.cpp.
#pragma once

#include <cstddef>
#include <cstring>

#include "kiv_network.h"

namespace kiv {

// Offsets of the raw address inside the native address storage.
inline constexpr std::size_t kIn4AddrOffset = 4;
inline constexpr std::size_t kIn6AddrOffset = 8;
// The whole native storage: the size accept, recvfrom and the read-backs
// offer the system.
inline constexpr int kSockaddrStorageLen = 28;

// Ten zero bytes and two 0xff: the prefix of an IPv4-mapped IPv6 address.
inline bool is_v4mapped(const unsigned char *ip16) noexcept {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(ip16, prefix, sizeof prefix) == 0;
}

// The record holds an IPv6 address that carries an IPv4 one.
inline bool sockaddr_is_v4mapped(const kiv_sockaddr_t *sa) noexcept {
    return sa->family == KIV_INET6 && sa->ip != nullptr && sa->ip_len == 16 &&
           is_v4mapped(static_cast<const unsigned char *>(sa->ip));
}

}  // namespace kiv
