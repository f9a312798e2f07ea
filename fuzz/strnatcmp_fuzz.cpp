// Fuzzes natural-order comparison: two strings separated by a NUL, each in a
// heap block of exactly its size. Checked: the result is -1, 0 or 1; swapping
// the arguments negates it; a string equals itself; the case-blind form
// equals the plain form on upper-cased copies; and on short inputs both
// agree with the digit-by-digit reference walk.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../tests/support/strnatcmp_reference.h"
#include "fuzz_support.h"
#include "kiv_strnatcmp.h"

namespace {

using fuzz::check;
using fuzz::exact;

std::string upper(std::string s) {
    for (char &c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    const size_t nul = in.find('\0');
    const std::string sa = in.substr(0, nul);
    std::string sb = nul == std::string::npos ? std::string() : in.substr(nul + 1);
    sb = sb.substr(0, sb.find('\0'));
    const auto a = exact(sa);
    const auto b = exact(sb);

    const int ab = kiv_strnatcmp(a.get(), b.get());
    check(ab == -1 || ab == 0 || ab == 1);
    check(kiv_strnatcmp(b.get(), a.get()) == -ab);
    check(kiv_strnatcmp(a.get(), a.get()) == 0);
    const int cab = kiv_strnatcasecmp(a.get(), b.get());
    check(kiv_strnatcasecmp(b.get(), a.get()) == -cab);
    const auto ua = exact(upper(sa));
    const auto ub = exact(upper(sb));
    check(cab == kiv_strnatcmp(ua.get(), ub.get()));
    if (sa.size() + sb.size() <= 512) {
        check(ab == kiv_test::strnatcmp_reference(a.get(), b.get(), false));
        check(cab == kiv_test::strnatcmp_reference(a.get(), b.get(), true));
    }
    return 0;
}
