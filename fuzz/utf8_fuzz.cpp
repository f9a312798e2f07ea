// Fuzzes the UTF-8/UCS-2 converters: counts only ever shrink by whole
// characters, what UTF-8 accepts converts back to the same bytes, and the
// output never exceeds the room given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kiv_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the output room, to reach the "does not fit" stops.
    const std::size_t room = data[0] % 2 == 0 ? 2 * size : data[0] % 7;
    const char *in = reinterpret_cast<const char *>(data + 1);
    const std::size_t n = size - 1;

    std::vector<kiv_uint16_t> wide(room + 1, 0xBEEF);
    kiv_size_t inleft = n, outleft = room;
    const kiv_status_t rv = kiv_conv_utf8_to_ucs2(in, &inleft, wide.data(), &outleft);
    if (inleft > n || outleft > room || wide[room] != 0xBEEF) {
        std::abort();
    }
    if (rv != KIV_SUCCESS && rv != KIV_EINVAL && rv != KIV_INCOMPLETE) {
        std::abort();
    }
    // What was consumed converts back to exactly those bytes.
    const std::size_t consumed = n - inleft, produced = room - outleft;
    std::vector<char> back(consumed + 1, '\x5a');
    kiv_size_t win = produced, bout = consumed;
    if (kiv_conv_ucs2_to_utf8(wide.data(), &win, back.data(), &bout) != KIV_SUCCESS || win != 0 ||
        bout != 0 || std::memcmp(back.data(), in, consumed) != 0 || back[consumed] != '\x5a') {
        std::abort();
    }

    // The input read as UCS-2 words: conversion stops cleanly at anything it
    // refuses, and what it produced converts back to the same words.
    const std::size_t words = n / 2;
    std::vector<kiv_uint16_t> w(words);
    if (words > 0) {
        std::memcpy(w.data(), in, words * 2);
    }
    std::vector<char> utf8(4 * words + 1, '\x5a');
    kiv_size_t wl = words, ul = 4 * words;
    const kiv_status_t rv2 = kiv_conv_ucs2_to_utf8(w.data(), &wl, utf8.data(), &ul);
    if (rv2 != KIV_SUCCESS && rv2 != KIV_EINVAL && rv2 != KIV_INCOMPLETE) {
        std::abort();
    }
    if (wl > words || ul > 4 * words || utf8[4 * words] != '\x5a') {
        std::abort();
    }
    const std::size_t took = words - wl, made = 4 * words - ul;
    std::vector<kiv_uint16_t> again(took + 1, 0xBEEF);
    kiv_size_t ul2 = made, wl2 = took;
    if (kiv_conv_utf8_to_ucs2(utf8.data(), &ul2, again.data(), &wl2) != KIV_SUCCESS || ul2 != 0 || wl2 != 0 ||
        (took > 0 && std::memcmp(again.data(), w.data(), took * 2) != 0)) {
        std::abort();
    }
    return 0;
}
