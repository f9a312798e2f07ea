# The portable core built natively with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer: there is no address sanitizer for the cross
# compiler, so this is where memory errors in the pure logic are caught.
# Nothing here affects the DLL.

set(KIV_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The portable core: every pure file of the library (src/<family>/*_pure.cpp:
# no system calls, no Windows header, which the ctest entry "layout"
# checks), plus the native stand-ins for the few primitives they need
# (src/internal/platform.h and the other hooks; src/native/). The glob
# cannot name a file that is gone, and a renamed pure file stays in as long
# as it keeps its suffix; taking the suffix away says the file is system
# code now. "layout" also fails when the glob would find no pure file.
file(GLOB KIV_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*/*_pure.cpp
  ${CMAKE_SOURCE_DIR}/src/native/*.cpp)

# The same unit tests as the Windows build, for the families of the core.
set(KIV_CORE_TESTS
  tests/internal/unicode_path_test.cpp
  tests/memory/allocator_test.cpp
  tests/memory/pools_test.cpp
  tests/memory/psprintf_test.cpp
  tests/network/address_test.cpp
  tests/processes/cmdline_test.cpp
  tests/random/random_test.cpp
  tests/random/sha256_test.cpp
  tests/sharing/mapping_math_test.cpp
  tests/strings/escape_test.cpp
  tests/strings/fnmatch_test.cpp
  tests/strings/formatter_test.cpp
  tests/strings/getopt_test.cpp
  tests/strings/strings_test.cpp
  tests/strings/strnatcmp_test.cpp
  tests/tables/arrays_test.cpp
  tests/tables/hash_test.cpp
  tests/tables/skiplist_test.cpp
  tests/tables/tables_test.cpp
  tests/text/utf8_test.cpp
  tests/time/calendar_test.cpp
  tests/user/sid_text_test.cpp
)

# The tests are a list, one file a line (keep it sorted); a file named
# here that does not exist stops the configure step with its name, so a
# renamed test cannot silently drop out of the sanitizer build.
function(kiv_require_files)
  foreach(f ${ARGN})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${f})
      message(FATAL_ERROR "cmake/native.cmake names ${f}, which does not exist")
    endif()
  endforeach()
endfunction()
kiv_require_files(${KIV_CORE_TESTS})

find_package(Threads REQUIRED)

# The core as a static library built with the given sanitizer flags: once
# for the unit tests, once with libFuzzer's coverage for the fuzzers.
function(kiv_native_core target)
  add_library(${target} STATIC ${KIV_CORE_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/include PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(${target} PUBLIC KIV_DECLARE_STATIC KIV_NATIVE_BUILD)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -fno-exceptions -fno-rtti ${ARGN})
  target_link_options(${target} PUBLIC ${ARGN})
  target_link_libraries(${target} PUBLIC Threads::Threads)
endfunction()

kiv_native_core(kiv_core ${KIV_SANITIZE})

include(${CMAKE_SOURCE_DIR}/cmake/googletest.cmake)

enable_testing()
add_executable(test_core ${KIV_CORE_TESTS} tests/support/test_main.cpp tests/support/kiv_test.cpp)
target_include_directories(test_core PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(test_core PRIVATE KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_compile_options(test_core PRIVATE -Wall -Wextra -Werror ${KIV_SANITIZE})
target_link_libraries(test_core PRIVATE kiv_core gtest)
add_test(NAME core COMMAND test_core --gtest_brief=1)
# Includes run downwards, pure files reach no Windows header, no source is
# included twice (cmake/layout_check.cmake).
add_test(NAME layout COMMAND ${CMAKE_COMMAND} -DKIV_SOURCE_DIR=${CMAKE_SOURCE_DIR} -P
                             ${CMAKE_SOURCE_DIR}/cmake/layout_check.cmake)
set_tests_properties(core PROPERTIES ENVIRONMENT
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1;UBSAN_OPTIONS=print_stacktrace=1")

# libFuzzer targets, one per fuzz/*_fuzz.cpp, each with its seed corpus in
# fuzz/corpus/<name>/. The CTest entry "fuzz" runs them all at once for
# KIV_FUZZ_SECONDS (build-native/fuzz-all, from cmake/fuzz-all.in): as
# separate entries they ran in as many waves as the fuzzers outnumber
# ctest's -j. New inputs go to the build tree, never into the repository's
# corpus. A finding (a crash, a sanitizer report or a failed check) fails
# the entry, which then prints the failing fuzzers' logs.
set(KIV_FUZZ_SECONDS 30 CACHE STRING "Seconds the fuzzers run under ctest")
# A fixed seed makes the short CI runs follow the same path every time (a
# finding there is then reproducible); 0 lets libFuzzer pick one, as the long
# runs of scripts/fuzz do.
set(KIV_FUZZ_SEED 1 CACHE STRING "libFuzzer seed for the ctest runs; 0 = random")
set(KIV_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
kiv_native_core(kiv_core_fuzz ${KIV_FUZZ_FLAGS})

file(GLOB KIV_FUZZERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(KIV_FUZZ_NAMES "")
foreach(src ${KIV_FUZZERS})
  get_filename_component(name ${src} NAME_WE)
  string(REPLACE "_fuzz" "" short ${name})
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE kiv_core_fuzz)
  list(APPEND KIV_FUZZ_NAMES ${short})
endforeach()
list(JOIN KIV_FUZZ_NAMES " " KIV_FUZZ_NAMES)
configure_file(${CMAKE_SOURCE_DIR}/cmake/fuzz-all.in ${CMAKE_BINARY_DIR}/fuzz-all @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
add_test(NAME fuzz COMMAND ${CMAKE_BINARY_DIR}/fuzz-all)
# The fuzzers' own time plus their start and the final merge of the corpus.
math(EXPR KIV_FUZZ_TIMEOUT "${KIV_FUZZ_SECONDS} * 2 + 300")
set_tests_properties(fuzz PROPERTIES TIMEOUT ${KIV_FUZZ_TIMEOUT})

# The SHA-256 fuzzer's oracle is the host's OpenSSL (scripts/setup installs
# it), an implementation nobody here wrote.
if(TARGET sha256_fuzz)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(sha256_fuzz PRIVATE OpenSSL::Crypto)
endif()
