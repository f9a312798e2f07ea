// The Windows level from the version record's fields. Pure logic, so the
// table can be tested for versions other than the running one.
#pragma once

#include "kiv_general.h"

namespace kiv {

// Numbers as in the kiv_os_level enumeration of kiv_win32.h; repeated here
// so that this header needs no <windows.h>.
inline constexpr unsigned int kLevelUnsup = 1;

// nt: the platform is the NT family. sp_text: the service-pack text (may be
// null); the number at its first decimal digit is the service pack, 0 when
// there is none, and is stored in *servpack.
inline unsigned int oslevel_from_version(bool nt, unsigned int major, unsigned int minor, const char *sp_text,
                                         unsigned int *servpack) noexcept {
    unsigned int sp = 0;
    if (sp_text != nullptr) {
        const char *p = sp_text;
        while (*p != '\0' && (*p < '0' || *p > '9')) {
            ++p;
        }
        // The number at the first digit, stopping before it could wrap.
        while (*p >= '0' && *p <= '9' && sp < 100000) {
            sp = sp * 10 + static_cast<unsigned int>(*p - '0');
            ++p;
        }
    }
    *servpack = sp;
    if (!nt || major <= 2) {
        return kLevelUnsup;
    }
    switch (major) {
        case 3: return minor < 50 ? kLevelUnsup : minor == 50 ? 35 : 36;
        case 4: return sp <= 1 ? 40 : sp >= 6 ? 46 : 40 + sp;
        case 5:
            if (minor == 0) {
                return sp == 0 ? 50 : sp == 1 ? 51 : 52;
            }
            if (minor == 2) {
                return 70;
            }
            return sp == 0 ? 60 : sp == 1 ? 61 : 62;
        case 6: return minor == 0 ? 80 : 90;
        default: return 60;
    }
}

}  // namespace kiv
