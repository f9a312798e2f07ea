# GoogleTest from the system's sources (/usr/src/googletest), for the cross
# build of the test suites and for the native sanitizer build alike.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Its own sources are not ours to hold to our warnings.
target_compile_options(gtest PRIVATE -w)
