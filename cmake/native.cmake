# The portable core built natively with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer: there is no address sanitizer for the cross
# compiler, so this is where memory errors in the pure logic are caught.
# Nothing here affects the DLL.

set(KIV_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# The portable core: files that make no system calls, plus the native
# stand-ins for the few primitives they need (src/internal/platform.h). One
# file a line; a file named here that does not exist stops the configure
# step, so a renamed file cannot silently drop out of the sanitizer build.
set(KIV_CORE_SOURCES
  src/files/filepath_pure.cpp
  src/files/filepath_util_pure.cpp
  src/files/fnchar_pure.cpp
  src/internal/unicode_path_pure.cpp
  src/memory/allocator_pure.cpp
  src/memory/pools_pure.cpp
  src/memory/psprintf_pure.cpp
  src/native/filepath.cpp
  src/native/os_message.cpp
  src/native/subprocess.cpp
  src/native/thread_mutex.cpp
  src/native/time.cpp
  src/network/inet_ntop_pure.cpp
  src/network/inet_pton_pure.cpp
  src/network/iovec_pure.cpp
  src/network/sockaddr_pure.cpp
  src/network/subnet_pure.cpp
  src/processes/cmdline_pure.cpp
  src/random/random_pure.cpp
  src/random/sha256_hash_pure.cpp
  src/random/sha256_pure.cpp
  src/sharing/mapping_math_pure.cpp
  src/startup/errorcodes_pure.cpp
  src/strings/cpystrn_pure.cpp
  src/strings/escape_pure.cpp
  src/strings/fnmatch_pure.cpp
  src/strings/getopt_pure.cpp
  src/strings/snprintf_pure.cpp
  src/strings/strfsize_pure.cpp
  src/strings/strings_pure.cpp
  src/strings/strnatcmp_pure.cpp
  src/strings/strtok_pure.cpp
  src/strings/tokenize_pure.cpp
  src/tables/arrays_pure.cpp
  src/tables/hash_pure.cpp
  src/tables/skiplist_pure.cpp
  src/tables/tables_pure.cpp
  src/text/utf8_pure.cpp
  src/time/time_calc_pure.cpp
  src/user/sid_text_pure.cpp
)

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

# Stops with the name of any listed file that is missing.
function(kiv_require_files)
  foreach(f ${ARGN})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${f})
      message(FATAL_ERROR "cmake/native.cmake names ${f}, which does not exist")
    endif()
  endforeach()
endfunction()
kiv_require_files(${KIV_CORE_SOURCES} ${KIV_CORE_TESTS})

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
set_tests_properties(core PROPERTIES ENVIRONMENT
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1;UBSAN_OPTIONS=print_stacktrace=1")

# libFuzzer targets, one per fuzz/*_fuzz.cpp, each with its seed corpus in
# fuzz/corpus/<name>/. CTest runs each for KIV_FUZZ_SECONDS; new inputs go
# to the build tree, never into the repository's corpus. A finding (a crash,
# a sanitizer report or a failed check) fails the test.
set(KIV_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzzer runs under ctest")
# A fixed seed makes the short CI runs follow the same path every time (a
# finding there is then reproducible); 0 lets libFuzzer pick one, as the long
# runs of scripts/fuzz do.
set(KIV_FUZZ_SEED 1 CACHE STRING "libFuzzer seed for the ctest runs; 0 = random")
set(KIV_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
kiv_native_core(kiv_core_fuzz ${KIV_FUZZ_FLAGS})

file(GLOB KIV_FUZZERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${KIV_FUZZERS})
  get_filename_component(name ${src} NAME_WE)
  string(REPLACE "_fuzz" "" short ${name})
  add_executable(${name} ${src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined
                         -fno-sanitize-recover=all)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE kiv_core_fuzz)
  set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${short})
  file(MAKE_DIRECTORY ${work})
  add_test(NAME fuzz_${short}
    COMMAND ${name} -max_total_time=${KIV_FUZZ_SECONDS} -seed=${KIV_FUZZ_SEED} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${work} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${short})
  set_tests_properties(fuzz_${short} PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1"
    TIMEOUT 600)
endforeach()

# The SHA-256 fuzzer's oracle is the host's OpenSSL (scripts/setup installs
# it), an implementation nobody here wrote.
if(TARGET sha256_fuzz)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(sha256_fuzz PRIVATE OpenSSL::Crypto)
endif()
