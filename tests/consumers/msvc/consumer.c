/* A program linked the way MSVC links: compiled for the MSVC ABI and linked
 * by an MSVC-compatible linker against kiv.lib alone, with no C run-time, so
 * that only kiv.lib can resolve its kiv_ references. The few declarations
 * it needs are written here with the library's own export macros (the full
 * headers want the C run-time's and the system's headers). It exits 0 when
 * calls and an exported data item reach the DLL through the import
 * library. */
#include "kiv_general.h"

KIV_DECLARE(int) kiv_initialize(void);
KIV_DECLARE(void) kiv_terminate(void);
KIV_DECLARE(const char *) kiv_version_string(void);
KIV_DECLARE_DATA extern kiv_uint32_t kiv_os_level;

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static int same(const char *a, const char *b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

void __cdecl start(void) {
    int ok = same(kiv_version_string(), KIV_EXPECTED_VERSION);
    /* Set by the first kiv_initialize; read through its import pointer. */
    ok = ok && kiv_initialize() == 0 && kiv_os_level >= 30;
    kiv_terminate();
    ExitProcess(ok ? 0 : 1);
}
