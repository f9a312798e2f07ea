// The few primitives the portable core (pools, formatter, containers, text
// tools) takes from the system. Everything else in those files is plain C++,
// so they also build natively, where the sanitizers run. On Windows these map
// to Win32; natively to minimal stand-ins (src/native/).
#pragma once

#include <cstddef>
#include <cstdint>

// Address-sanitizer hooks: pools mark the unused space of their nodes as
// unaddressable, so a read or write past a pool allocation is caught like a
// heap overflow. Without the sanitizer the marks compile to nothing.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KIV_ASAN)
#define KIV_ASAN 1
#endif

#if defined(KIV_ASAN)
#include <sanitizer/asan_interface.h>
#define KIV_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KIV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KIV_POISON(p, n) ((void)(p), (void)(n))
#define KIV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kiv {

// Byte order: both targets are little-endian; network order is big-endian.
inline constexpr std::uint32_t byteswap32(std::uint32_t v) noexcept {
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}
inline constexpr std::uint16_t byteswap16(std::uint16_t v) noexcept {
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
inline constexpr std::uint32_t net_to_host32(std::uint32_t v) noexcept {
    return byteswap32(v);
}
inline constexpr std::uint16_t net_to_host16(std::uint16_t v) noexcept {
    return byteswap16(v);
}

// The system's text for error number n as UTF-8 in buf, or 0 when there is
// none or it does not fit (callers then fall back to shorter texts).
std::size_t system_message(unsigned long n, char *buf, std::size_t bufsize) noexcept;

}  // namespace kiv
