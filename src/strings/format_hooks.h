// The "%p" conversions whose values belong to families above the formatter.
// The formatter declares what it needs here and the owning family defines
// it, so the formatter's includes never reach up into that family.
#pragma once

#include <cstddef>

#include "kiv_network.h"

namespace kiv {

// "%pI": the text of a socket address record and its port ("1.2.3.4:80",
// "[::1]:443", "?:80" when the address has no text) built in buf..end, the
// formatter's conversion buffer; returns its start and stores its length.
// "(null)" for a null record. Defined by the socket addresses
// (network/sockaddr_pure.cpp).
const char *format_sockaddr(const kiv_sockaddr_t *sa, char *buf, char *end, std::size_t *len) noexcept;

}  // namespace kiv
