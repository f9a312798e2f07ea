/* A library that needs dso_dep.dll, which sits beside it: it loads only when
 * the library's own directory is searched for its dependencies. */
__declspec(dllimport) int dso_dep_value(void);

__declspec(dllexport) int dso_user_value(void) {
    return dso_dep_value() + 1;
}
