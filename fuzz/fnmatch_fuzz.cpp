// Fuzzes pattern matching against the recursive reference matcher: the
// first byte is the flags, the rest is the pattern and the string separated
// by a NUL. Both are copied into blocks of exactly their size, so a read past
// a terminator is an address sanitizer report. Also checked: a pattern that
// kiv_fnmatch_test calls free of wildcards matches its own text with the
// backslashes taken out, and nothing else than what the reference says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../tests/support/fnmatch_reference.h"
#include "fuzz_support.h"
#include "kiv_fnmatch.h"

namespace {

using fuzz::check;
using fuzz::exact;

// The pattern's text as a literal: each backslash stands for the character
// after it (a backslash at the end for itself).
std::string unescaped(const std::string &p) {
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) {
            ++i;
        }
        out += p[i];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    const int flags = data[0] & 15;
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const std::string pattern = rest.substr(0, nul);
    const std::string string = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    const std::string text = string.substr(0, string.find('\0'));

    const auto p = exact(pattern);
    const auto s = exact(text);
    const int got = kiv_fnmatch(p.get(), s.get(), flags);
    check(got == 0 || got == KIV_FNM_NOMATCH);
    check((got == 0) == kiv_test::FnmatchReference(flags).match(pattern, text));

    const int wild = kiv_fnmatch_test(p.get());
    check(wild == 0 || wild == 1);
    if (wild == 0) {
        const auto literal = exact(unescaped(pattern));
        check(kiv_fnmatch(p.get(), literal.get(), 0) == 0);
    }
    return 0;
}
