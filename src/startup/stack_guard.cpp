// The stack protector's guard value and its failure handler for the DLL's
// own code, in place of those of the compiler's support library (libssp).
// That one fills the guard from CryptGenRandom when the DLL loads, which
// maps the RSA provider, crypt32, user32 and gdi32 into every process that
// loads the library (about 5.5 MB here) for four bytes. RtlGenRandom
// (advapi32's SystemFunction036; advapi32 is mapped anyway) gives them
// without. The library's objects take these definitions, so the linker
// never pulls libssp's.
#include "internal/win.h"

extern "C" {

// Read by every protected function on entry and on return.
extern void *__stack_chk_guard;
void *__stack_chk_guard = nullptr;

[[noreturn]] void __stack_chk_fail(void);
BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

// The protected code calls this when a function's stack guard changed:
// the stack is not to be trusted, so nothing but the system is called. The
// exit status is the system's own for a stack buffer overrun.
[[noreturn]] __attribute__((no_stack_protector)) void __stack_chk_fail(void) {
    static const char message[] = "*** stack smashing detected ***: terminated\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, sizeof(message) - 1, &written, nullptr);
    TerminateProcess(GetCurrentProcess(), 0xC0000409u);  // STATUS_STACK_BUFFER_OVERRUN
    for (;;) {
    }
}

}  // extern "C"

namespace {

// Runs before every other constructor of the DLL (101 is the first
// priority there is): a protected function on the stack while the guard
// changes would fail its check on return.
__attribute__((constructor(101), no_stack_protector)) void stack_guard_setup() {
    void *guard = nullptr;
    if (!SystemFunction036(&guard, sizeof(guard)) || guard == nullptr) {
        // No random bytes: the terminator guard, which string copies cannot
        // write (a NUL, a line feed and 0xFF), as the support library does.
        auto *p = reinterpret_cast<unsigned char *>(&guard);
        p[0] = 0;
        p[sizeof(guard) - 2] = '\n';
        p[sizeof(guard) - 1] = 0xFF;
    }
    __stack_chk_guard = guard;
}

}  // namespace
