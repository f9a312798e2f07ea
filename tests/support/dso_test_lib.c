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
