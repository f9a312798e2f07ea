/* The dependency of dso_user_lib.c: it sits beside that library in a
 * directory of its own, off the program's search path. */
__declspec(dllexport) int dso_dep_value(void) {
    return 41;
}
