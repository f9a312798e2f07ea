# What a user of the DLL gets: the version resource built into it, the
# install tree (DLL, MinGW and MSVC import libraries, headers), a CMake
# package with the imported target kiv::kiv, a pkg-config file, and the tests
# that build small consumers against that install tree.
#
# Everything here works on the `kiv` target from outside, so it does not
# depend on how the library's sources are put together.

include(CMakePackageConfigHelpers)

# ---------------------------------------------------------------------------
# The version: one source, the header that kiv_version reports from.

file(STRINGS ${PROJECT_SOURCE_DIR}/include/kiv_start.h kiv_version_lines
  REGEX "^#define KIV_(MAJOR|MINOR|PATCH)_VERSION [0-9]+$")
foreach(part MAJOR MINOR PATCH)
  set(KIV_VERSION_${part} "")
  foreach(line ${kiv_version_lines})
    if(line MATCHES "^#define KIV_${part}_VERSION ([0-9]+)$")
      set(KIV_VERSION_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(KIV_VERSION_${part} STREQUAL "")
    message(FATAL_ERROR "include/kiv_start.h has no KIV_${part}_VERSION")
  endif()
endforeach()
set(KIV_VERSION ${KIV_VERSION_MAJOR}.${KIV_VERSION_MINOR}.${KIV_VERSION_PATCH})
if(NOT KIV_VERSION VERSION_EQUAL PROJECT_VERSION)
  message(FATAL_ERROR "project() says version ${PROJECT_VERSION}, include/kiv_start.h says ${KIV_VERSION}")
endif()

# ---------------------------------------------------------------------------
# The version resource: Explorer, installers and crash reports read the
# DLL's version from here, so it states what kiv_version reports.

enable_language(RC)
set(KIV_RC_FILEFLAGS 0)
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(KIV_RC_FILEFLAGS VS_FF_DEBUG)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kiv.rc.in ${CMAKE_BINARY_DIR}/kiv_version.rc @ONLY)
target_sources(kiv PRIVATE ${CMAKE_BINARY_DIR}/kiv_version.rc)

# ---------------------------------------------------------------------------
# The MSVC-style import library. The linker writes the module-definition
# file of exactly what it exported (data items marked DATA, so that no call
# thunk is made for them); llvm-dlltool turns it into kiv.lib with the
# i386 naming MSVC expects (_name and __imp__name, resolved to the
# undecorated export).

set(KIV_DEF_FILE ${CMAKE_BINARY_DIR}/lib/libkiv-0.def)
set(KIV_MSVC_IMPLIB ${CMAKE_BINARY_DIR}/lib/kiv.lib)
target_link_options(kiv PRIVATE -Wl,--output-def,${KIV_DEF_FILE})
set_property(TARGET kiv APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${KIV_DEF_FILE})

find_program(KIV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
if(KIV_LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${KIV_MSVC_IMPLIB}
    COMMAND ${KIV_LLVM_DLLTOOL} -m i386 -d ${KIV_DEF_FILE} -D libkiv-0.dll -l ${KIV_MSVC_IMPLIB}
    DEPENDS kiv
    COMMENT "Making the MSVC import library lib/kiv.lib"
    VERBATIM)
  add_custom_target(kiv_msvc_implib ALL DEPENDS ${KIV_MSVC_IMPLIB})
else()
  message(WARNING "llvm-dlltool not found (Debian package llvm): no lib/kiv.lib for MSVC users")
endif()

# ---------------------------------------------------------------------------
# The installed DLL: the one in bin/ keeps its debug information for the
# tests and the debugger (2.5 MB of it in RelWithDebInfo); the install tree
# gets a stripped copy and the debug information beside it in
# libkiv-0.dll.debug, which the copy names in its .gnu_debuglink section, so
# gdb finds it when both sit in one directory.

set(KIV_PACKAGE_BIN ${CMAKE_BINARY_DIR}/package/bin)
set(KIV_STRIPPED_DLL ${KIV_PACKAGE_BIN}/libkiv-0.dll)
set(KIV_DLL_DEBUG ${KIV_PACKAGE_BIN}/libkiv-0.dll.debug)
add_custom_command(OUTPUT ${KIV_STRIPPED_DLL} ${KIV_DLL_DEBUG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KIV_PACKAGE_BIN}
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:kiv> ${KIV_DLL_DEBUG}
  COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --add-gnu-debuglink=${KIV_DLL_DEBUG} $<TARGET_FILE:kiv>
          ${KIV_STRIPPED_DLL}
  DEPENDS kiv
  COMMENT "Making the stripped DLL and its debug information for the install tree"
  VERBATIM)
add_custom_target(kiv_stripped_dll ALL DEPENDS ${KIV_STRIPPED_DLL} ${KIV_DLL_DEBUG})

# Everything the install tree takes from the build. `cmake --install` right
# after a build of some targets only (scripts/example builds two programs)
# builds what is missing or older than the DLL first, instead of stopping
# half-way with a tree that has a DLL and no headers.
set(KIV_INSTALL_BUILT ${KIV_STRIPPED_DLL} ${KIV_DLL_DEBUG})
set(KIV_INSTALL_TARGETS kiv_stripped_dll)
if(KIV_LLVM_DLLTOOL)
  list(APPEND KIV_INSTALL_BUILT ${KIV_MSVC_IMPLIB})
  list(APPEND KIV_INSTALL_TARGETS kiv_msvc_implib)
endif()
string(REPLACE ";" " " KIV_INSTALL_TARGET_NAMES "${KIV_INSTALL_TARGETS}")
set(KIV_INSTALL_PREPARE ${CMAKE_BINARY_DIR}/package/install_prepare.cmake)
file(GENERATE OUTPUT ${KIV_INSTALL_PREPARE} CONTENT "\
# Made by cmake/packaging.cmake: builds what the install tree needs when
# the last build did not make it (or made the DLL after it).
set(dll \"$<TARGET_FILE:kiv>\")
set(stale FALSE)
if(NOT EXISTS \"\${dll}\" OR NOT EXISTS \"$<TARGET_LINKER_FILE:kiv>\")
  set(stale TRUE)
endif()
foreach(f ${KIV_INSTALL_BUILT})
  # IS_NEWER_THAN is also true for equal times, which a file made from the
  # DLL in the same instant would have; it is then made once more.
  if(NOT EXISTS \"\${f}\" OR \"\${dll}\" IS_NEWER_THAN \"\${f}\")
    set(stale TRUE)
  endif()
endforeach()
if(stale)
  message(STATUS \"Building what the install tree needs: ${KIV_INSTALL_TARGET_NAMES}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\"
                          --target ${KIV_INSTALL_TARGETS} RESULT_VARIABLE rv)
  if(NOT rv EQUAL 0)
    message(FATAL_ERROR \"building ${KIV_INSTALL_TARGET_NAMES} failed; nothing was installed\")
  endif()
endif()
")
install(CODE "include(\"${KIV_INSTALL_PREPARE}\")")

# ---------------------------------------------------------------------------
# The install tree:
#   bin/libkiv-0.dll (stripped)   bin/libkiv-0.dll.debug (its debug information)
#   lib/libkiv.dll.a (MinGW)      lib/kiv.lib (MSVC)
#   include/*.h                   lib/cmake/kiv/             lib/pkgconfig/kiv.pc
# The headers come first, so that a failure further on never leaves a tree
# with a DLL and nothing to compile against.

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION include FILES_MATCHING PATTERN "*.h")
install(FILES ${KIV_STRIPPED_DLL} ${KIV_DLL_DEBUG} DESTINATION bin)
install(FILES $<TARGET_LINKER_FILE:kiv> DESTINATION lib)
if(KIV_LLVM_DLLTOOL)
  install(FILES ${KIV_MSVC_IMPLIB} DESTINATION lib)
endif()

# The package file and the pkg-config file find everything relative to where
# they are installed, so a tree installed with `cmake --install --prefix P`
# (or copied elsewhere afterwards) stays usable.
set(KIV_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kivConfig.cmake.in
  ${KIV_PACKAGE_DIR}/kivConfig.cmake
  INSTALL_DESTINATION lib/cmake/kiv
  NO_SET_AND_CHECK_MACRO NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# Same major version is compatible; the generated file also refuses a
# consumer whose pointers are not 32-bit, since the DLL is 32-bit only.
write_basic_package_version_file(${KIV_PACKAGE_DIR}/kivConfigVersion.cmake
  VERSION ${KIV_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${KIV_PACKAGE_DIR}/kivConfig.cmake ${KIV_PACKAGE_DIR}/kivConfigVersion.cmake
  DESTINATION lib/cmake/kiv)

configure_file(${PROJECT_SOURCE_DIR}/cmake/kiv.pc.in ${KIV_PACKAGE_DIR}/kiv.pc @ONLY)
install(FILES ${KIV_PACKAGE_DIR}/kiv.pc DESTINATION lib/pkgconfig)

# ---------------------------------------------------------------------------
# Consumers: the install tree is laid out by a test, then small programs
# outside the source tree are built against it (through find_package,
# through pkg-config, and MSVC-style against kiv.lib) and run under Wine, and
# kiv.lib is checked against the DLL's export list. A missing tool makes its
# test report a skip (exit 77) with the reason.

if(KIV_BUILD_TESTS)
  set(KIV_CONSUMER_DIR ${CMAKE_BINARY_DIR}/consumers)
  set(KIV_CONSUMER_PREFIX ${KIV_CONSUMER_DIR}/install)
  set(KIV_CONSUMER_SCRIPT ${PROJECT_SOURCE_DIR}/tests/consumers/consumer.sh)

  add_test(NAME install_tree
    COMMAND sh ${KIV_CONSUMER_SCRIPT} install ${CMAKE_BINARY_DIR} ${KIV_CONSUMER_PREFIX}
            $<IF:$<BOOL:${KIV_LLVM_DLLTOOL}>,with-msvc-lib,without-msvc-lib> ${CMAKE_OBJDUMP})
  set_tests_properties(install_tree PROPERTIES FIXTURES_SETUP kiv_install TIMEOUT 120)

  add_test(NAME consumer_cmake
    COMMAND sh ${KIV_CONSUMER_SCRIPT} cmake ${KIV_CONSUMER_PREFIX} ${KIV_CONSUMER_DIR}/cmake
            ${CMAKE_TOOLCHAIN_FILE} ${KIV_WINE_RUN} ${KIV_VERSION})
  add_test(NAME consumer_pkgconfig
    COMMAND sh ${KIV_CONSUMER_SCRIPT} pkgconfig ${KIV_CONSUMER_PREFIX} ${KIV_CONSUMER_DIR}/pkgconfig
            ${CMAKE_C_COMPILER} ${KIV_WINE_RUN} ${KIV_VERSION})
  set_tests_properties(consumer_cmake consumer_pkgconfig PROPERTIES
    FIXTURES_REQUIRED "wine;kiv_install" TIMEOUT 300)

  find_program(KIV_LLVM_NM NAMES llvm-nm llvm-nm-14)
  find_program(KIV_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14)
  find_program(KIV_CLANG NAMES clang clang-14)
  find_program(KIV_LLD_LINK NAMES lld-link lld-link-14)
  add_test(NAME consumer_msvc_lib
    COMMAND sh ${KIV_CONSUMER_SCRIPT} msvc-lib ${KIV_CONSUMER_PREFIX} ${KIV_LLVM_NM} ${KIV_LLVM_READOBJ})
  set_tests_properties(consumer_msvc_lib PROPERTIES FIXTURES_REQUIRED kiv_install TIMEOUT 120)
  add_test(NAME consumer_msvc
    COMMAND sh ${KIV_CONSUMER_SCRIPT} msvc ${KIV_CONSUMER_PREFIX} ${KIV_CONSUMER_DIR}/msvc ${KIV_CLANG}
            ${KIV_LLD_LINK} ${KIV_LLVM_DLLTOOL} ${KIV_WINE_RUN} ${KIV_VERSION})
  set_tests_properties(consumer_msvc PROPERTIES FIXTURES_REQUIRED "wine;kiv_install" TIMEOUT 300)
  set_tests_properties(consumer_cmake consumer_pkgconfig consumer_msvc_lib consumer_msvc PROPERTIES
    SKIP_RETURN_CODE 77)
endif()
