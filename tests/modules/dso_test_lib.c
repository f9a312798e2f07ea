/* A small library for the dynamic-loading tests: a function, a data item,
 * and an export whose address is 0, which the system's symbol lookup can
 * report without giving a reason. */
__declspec(dllexport) int dso_test_add(int a, int b) {
    return a + b;
}

__declspec(dllexport) int dso_test_answer = 42;

/* An absolute symbol at address 0, exported by name: its export entry is the
 * distance from the image base to 0, so it resolves to 0 wherever the
 * library loads at its preferred base. */
__asm__(
    ".globl _dso_test_null\n"
    ".set _dso_test_null, 0\n"
    ".section .drectve\n"
    ".ascii \" -export:dso_test_null\"\n"
    ".text\n");

/* The error modes in force while the library was being attached: a loader
 * that holds back message boxes must do so for its own thread only, not for
 * the whole process. */
#include <windows.h>

__declspec(dllexport) unsigned dso_test_attach_process_mode = 0xFFFFFFFFu;
__declspec(dllexport) unsigned dso_test_attach_thread_mode = 0xFFFFFFFFu;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        dso_test_attach_process_mode = GetErrorMode();
        dso_test_attach_thread_mode = GetThreadErrorMode();
    }
    return TRUE;
}
