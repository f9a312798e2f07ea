# Checks the shape of the source tree; run as a CTest entry (`layout`) of the
# cross and the native build:
#   cmake -DKIV_SOURCE_DIR=<top> -P cmake/layout_check.cmake
#
# 1. Includes run only downwards. Every folder of src/ stands on a floor;
#    a file may include the headers of its own folder and of folders on
#    lower floors, never of its own floor's neighbours or of higher floors.
#    Public headers (include/) are the interface and open to every family.
#    A header that a lower family declares and a higher one implements (a
#    hook, such as the "%pI" conversion of strings/format_hooks.h) keeps
#    the includes pointing down.
# 2. Pure files (*_pure.cpp, the native sanitizer build's sources) reach
#    no Windows header, through any chain of includes: not internal/win.h,
#    not kiv_win32.h, not <windows.h> or another header of the system's.
# 3. No library source is compiled twice: nothing includes a .cpp file.
# 4. Every folder of tests/ is named for a folder of src/, except the
#    shared support, the consumer projects and the example file server.
#
# A new folder of src/ needs its floor here; the check stops until it has.
cmake_minimum_required(VERSION 3.20)

set(KIV_FLOORS
  # 0: what every family needs: the Windows umbrella header, error folding,
  #    handle wrappers, late loading, wide names, waits and deadlines.
  "internal"
  # 1: pools (everything lives in one), UTF-8 text, atomics.
  "memory text atomic"
  # 2: containers, strings and the formatter, start-up, time, threads,
  #    random numbers, users and groups.
  "tables strings startup time threads random user"
  # 3: file objects, paths and directories.
  "files"
  # 4: built on file objects: pipes, memory maps and shared memory; and the
  #    families beside them: dynamic loading, sockets.
  "pipes sharing modules network"
  # 5: built on files and sockets: pollsets and child processes.
  "poll processes")

# The native stand-ins replace system code of any floor; they are not a
# family and are not checked against the floors.
set(KIV_NOT_FAMILIES native)
# Test folders that test no single family.
set(KIV_TEST_FOLDERS_OF_NO_FAMILY support consumers fileserver)

set(windows_headers
  "windows|winsock2|ws2tcpip|mswsock|winternl|winioctl|wincrypt|ntsecapi|tlhelp32|shellapi|rpc|aclapi|sddl|userenv|io|conio|process")

if(NOT KIV_SOURCE_DIR)
  message(FATAL_ERROR "layout_check.cmake needs -DKIV_SOURCE_DIR=<top of the tree>")
endif()
set(src ${KIV_SOURCE_DIR}/src)
set(failures "")

set(floor 0)
foreach(group IN LISTS KIV_FLOORS)
  string(REPLACE " " ";" names "${group}")
  foreach(name IN LISTS names)
    set(floor_of_${name} ${floor})
  endforeach()
  math(EXPR floor "${floor} + 1")
endforeach()

# The quoted includes of a file, as written.
function(quoted_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  set(result "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    list(APPEND result ${inc})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# 1. Floors.
file(GLOB family_dirs LIST_DIRECTORIES true ${src}/*)
foreach(dir IN LISTS family_dirs)
  get_filename_component(family ${dir} NAME)
  if(NOT IS_DIRECTORY ${dir} OR family IN_LIST KIV_NOT_FAMILIES)
    continue()
  endif()
  if(NOT DEFINED floor_of_${family})
    list(APPEND failures "src/${family}/ stands on no floor: give it one in cmake/layout_check.cmake")
    continue()
  endif()
  file(GLOB files ${dir}/*.cpp ${dir}/*.h)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel ${src} ${file})
    quoted_includes(${file} incs)
    foreach(inc IN LISTS incs)
      if(NOT inc MATCHES "^([a-z0-9_]+)/")
        continue()
      endif()
      set(to ${CMAKE_MATCH_1})
      if(to STREQUAL family OR NOT IS_DIRECTORY ${src}/${to})
        continue()
      endif()
      if(to IN_LIST KIV_NOT_FAMILIES)
        list(APPEND failures "src/${rel} includes ${inc}: the native stand-ins are not part of the DLL")
      elseif(NOT DEFINED floor_of_${to})
        # Reported once above, for the folder itself.
      elseif(NOT floor_of_${to} LESS floor_of_${family})
        list(APPEND failures
          "src/${rel} includes ${inc}: ${to} (floor ${floor_of_${to}}) is not below ${family} (floor ${floor_of_${family}})")
      endif()
    endforeach()
  endforeach()
endforeach()

# 2. Pure files reach no Windows header. Quoted includes are looked up in
#    src/, in include/ and beside the including file, as the compiler does.
file(GLOB pure_files ${src}/*/*_pure.cpp)
foreach(pure IN LISTS pure_files)
  file(RELATIVE_PATH pure_rel ${src} ${pure})
  set(queue ${pure})
  set(seen ${pure})
  set(chain_of_${pure} "src/${pure_rel}")
  while(queue)
    list(POP_FRONT queue file)
    get_filename_component(here ${file} DIRECTORY)
    file(STRINGS ${file} angled REGEX "^[ \t]*#[ \t]*include[ \t]*<(${windows_headers})\\.h>")
    if(angled)
      string(STRIP "${angled}" angled)
      list(APPEND failures "${chain_of_${pure}}: a pure file reaches ${angled} through ${chain_of_${file}}")
    endif()
    quoted_includes(${file} incs)
    foreach(inc IN LISTS incs)
      set(found "")
      foreach(base ${src} ${KIV_SOURCE_DIR}/include ${here})
        if(EXISTS ${base}/${inc})
          get_filename_component(found ${base}/${inc} ABSOLUTE)
          break()
        endif()
      endforeach()
      if(NOT found)
        continue()
      endif()
      if(inc STREQUAL "internal/win.h" OR inc STREQUAL "kiv_win32.h")
        list(APPEND failures "src/${pure_rel}: a pure file reaches ${inc} through ${chain_of_${file}}")
        continue()
      endif()
      if(NOT found IN_LIST seen)
        list(APPEND seen ${found})
        list(APPEND queue ${found})
        set(chain_of_${found} "${chain_of_${file}} -> ${inc}")
      endif()
    endforeach()
  endwhile()
endforeach()
list(LENGTH pure_files pure_count)
if(pure_count EQUAL 0)
  list(APPEND failures "no *_pure.cpp file under src/: the native build would be empty")
endif()

# 3. Nothing includes a .cpp file.
file(GLOB_RECURSE code ${src}/*.cpp ${src}/*.h ${KIV_SOURCE_DIR}/tests/*.cpp ${KIV_SOURCE_DIR}/tests/*.h
  ${KIV_SOURCE_DIR}/bench/*.cpp ${KIV_SOURCE_DIR}/bench/*.h ${KIV_SOURCE_DIR}/fuzz/*.cpp ${KIV_SOURCE_DIR}/fuzz/*.h
  ${KIV_SOURCE_DIR}/examples/*.c ${KIV_SOURCE_DIR}/examples/*.h)
foreach(file IN LISTS code)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.(cpp|cc|c)[\">]")
  if(lines)
    file(RELATIVE_PATH rel ${KIV_SOURCE_DIR} ${file})
    list(APPEND failures "${rel} includes a source file (${lines}): link the family's objects instead")
  endif()
endforeach()

# 4. Test folders match the library's.
file(GLOB test_dirs LIST_DIRECTORIES true ${KIV_SOURCE_DIR}/tests/*)
foreach(dir IN LISTS test_dirs)
  get_filename_component(name ${dir} NAME)
  # An empty folder (left behind by a move) holds no tests.
  file(GLOB_RECURSE contents ${dir}/*)
  if(IS_DIRECTORY ${dir} AND contents AND NOT name IN_LIST KIV_TEST_FOLDERS_OF_NO_FAMILY
     AND (NOT IS_DIRECTORY ${src}/${name} OR name IN_LIST KIV_NOT_FAMILIES))
    list(APPEND failures "tests/${name}/ matches no folder of src/: put its tests with the family they test")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "the layout is broken:\n  ${text}")
endif()
message(STATUS "layout: includes run downwards, ${pure_count} pure files reach no Windows header, no source included, test folders match")
