// Detecting the Windows level once and publishing it.
#include "internal/win.h"

#include "internal/startup.h"
#include "kiv_win32.h"
#include "startup/oslevel.h"

extern "C" {
KIV_DECLARE_DATA kiv_uint32_t kiv_os_level = 0;
}

namespace {

OSVERSIONINFOA oslev;
unsigned int servpack = 0;

static_assert(sizeof(OSVERSIONINFOA) == 148, "the ANSI version record");

}  // namespace

namespace kiv {

kiv_status_t kiv_get_oslevel(unsigned int *level) noexcept {
    // Racing first calls both detect, with the same result.
    if (kiv_os_level == 0) {
        oslev.dwOSVersionInfoSize = sizeof(oslev);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const BOOL ok = GetVersionExA(&oslev);
#pragma GCC diagnostic pop
        if (ok) {
            kiv_os_level =
                oslevel_from_version(oslev.dwPlatformId == VER_PLATFORM_WIN32_NT, oslev.dwMajorVersion,
                                     oslev.dwMinorVersion, oslev.szCSDVersion, &servpack);
        }
    }
    *level = kiv_os_level;
    return kiv_os_level != 0 ? KIV_SUCCESS : KIV_EGENERAL;
}

}  // namespace kiv
