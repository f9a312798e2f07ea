// The one route to <windows.h> inside the library. Winsock 2 must come before
// <windows.h>, which would otherwise pull in the old winsock.h.
//
// The Windows target is pinned on the compiler command line (CMakeLists.txt),
// not here: mingw's _mingw.h defines _WIN32_WINNT as soon as any standard
// header is included, so a default set here would lose to whichever header a
// file happened to include first, and that file would silently see the
// declarations of a newer Windows. Anything newer than Windows 7 is reached
// only through the late-loading table (internal/lateload.h).
#pragma once

#if !defined(_WIN32_WINNT) || _WIN32_WINNT != 0x0601
#error "kiv targets Windows 7: compile with -D_WIN32_WINNT=0x0601 (see CMakeLists.txt)"
#endif
#if !defined(WIN32_LEAN_AND_MEAN) || !defined(NOMINMAX)
#error "compile with -DWIN32_LEAN_AND_MEAN -DNOMINMAX (see CMakeLists.txt)"
#endif

// Separate blocks: sorting them would put <windows.h> first.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>
