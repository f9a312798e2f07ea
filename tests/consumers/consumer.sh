#!/bin/sh
# The install tree as a user sees it, driven by CTest (cmake/packaging.cmake):
#   consumer.sh install   BUILD PREFIX with-msvc-lib|without-msvc-lib OBJDUMP  lay out the tree
#   consumer.sh cmake     PREFIX WORK TOOLCHAIN WINE-RUN VERSION  find_package consumer
#   consumer.sh pkgconfig PREFIX WORK CC WINE-RUN VERSION         pkg-config consumer
#   consumer.sh msvc-lib  PREFIX LLVM-NM LLVM-READOBJ             check kiv.lib
#   consumer.sh msvc      PREFIX WORK CLANG LLD-LINK DLLTOOL WINE-RUN VERSION
#                                                     link with kiv.lib, MSVC-style
# A mode whose tools are missing exits 77, which CTest reports as skipped.
# The consumers are built from tests/consumers/ into WORK, against PREFIX
# only, and run under Wine.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
shift

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

need() {
    for tool in "$@"; do
        case "$tool" in
        *-NOTFOUND | "") echo "SKIP: a tool is missing (install llvm, clang and lld: scripts/setup)"; exit 77 ;;
        esac
    done
}

# Runs the consumer and checks that it printed its line with the version.
run_consumer() {
    exe=$1 wine_run=$2 version=$3
    [ -f "$(dirname "$exe")/libkiv-0.dll" ] || fail "libkiv-0.dll is not beside $(basename "$exe")"
    out=$("$wine_run" "$exe" </dev/null) || fail "$(basename "$exe") exited with $?: $out"
    echo "$out"
    case "$out" in
    *"kiv $version consumer: 42"*) ;;
    *) fail "unexpected output from $(basename "$exe")" ;;
    esac
}

case "$mode" in
install)
    build=$1 prefix=$2 msvc_lib=$3 objdump=$4
    rm -rf "$prefix"
    # As right after a build of some programs only (scripts/example): what
    # the tree takes from the build but no program needs is not there yet,
    # and the install makes it.
    rm -f "$build/lib/kiv.lib" "$build/package/bin/libkiv-0.dll" "$build/package/bin/libkiv-0.dll.debug"
    mkdir -p "$(dirname "$prefix")"
    log=$prefix.log
    cmake --install "$build" --prefix "$prefix" >"$log" 2>&1 || { cat "$log"; fail "cmake --install"; }
    want="bin/libkiv-0.dll bin/libkiv-0.dll.debug lib/libkiv.dll.a include/kiv.h include/kiv_win32.h"
    want="$want lib/cmake/kiv/kivConfig.cmake lib/cmake/kiv/kivConfigVersion.cmake lib/pkgconfig/kiv.pc"
    [ "$msvc_lib" = with-msvc-lib ] && want="$want lib/kiv.lib"
    for f in $want; do
        [ -f "$prefix/$f" ] || fail "the install tree has no $f"
    done
    # Every public header is installed, and nothing but headers goes there.
    for h in "$here"/../../include/*.h; do
        [ -f "$prefix/include/$(basename "$h")" ] || fail "include/$(basename "$h") is not installed"
    done
    [ -z "$(find "$prefix/include" -type f ! -name '*.h')" ] || fail "non-headers under include/"
    # The installed DLL is stripped and names its debug information, which
    # sits beside it.
    sections=$("$objdump" -h "$prefix/bin/libkiv-0.dll") || fail "objdump cannot read the installed DLL"
    case "$sections" in *.debug_*) fail "the installed DLL carries debug information" ;; esac
    case "$sections" in *.gnu_debuglink*) ;; *) fail "the installed DLL does not name its debug file" ;; esac
    case "$("$objdump" -h "$prefix/bin/libkiv-0.dll.debug")" in
    *.debug_info*) ;;
    *) fail "bin/libkiv-0.dll.debug holds no debug information" ;;
    esac
    echo "install tree complete under $prefix ($(wc -c <"$prefix/bin/libkiv-0.dll") bytes of DLL)"
    ;;
cmake)
    prefix=$1 work=$2 toolchain=$3 wine_run=$4 version=$5
    rm -rf "$work"
    # The toolchain file confines package searches to the MinGW root, so the
    # package's directory is named as a user of such a toolchain would; the
    # package then finds everything else from its own place.
    cmake -S "$here/cmake" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -Dkiv_DIR="$prefix/lib/cmake/kiv" >"$work.log" 2>&1 ||
        { cat "$work.log"; fail "configuring the find_package consumer"; }
    cmake --build "$work" >>"$work.log" 2>&1 || { cat "$work.log"; fail "building the find_package consumer"; }
    run_consumer "$work/consumer.exe" "$wine_run" "$version"
    ;;
pkgconfig)
    prefix=$1 work=$2 cc=$3 wine_run=$4 version=$5
    rm -rf "$work"
    mkdir -p "$work"
    # Only the install tree's .pc files: the host's must not leak into a
    # Windows build.
    PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
    PKG_CONFIG_PATH=
    export PKG_CONFIG_LIBDIR PKG_CONFIG_PATH
    [ "$(pkg-config --modversion kiv)" = "$version" ] || fail "pkg-config --modversion kiv is not $version"
    flags=$(pkg-config --cflags --libs kiv)
    echo "pkg-config --cflags --libs kiv: $flags"
    # shellcheck disable=SC2086
    "$cc" -std=c99 -Wall -Wextra -Werror -o "$work/consumer.exe" "$here/consumer.c" $flags ||
        fail "building the pkg-config consumer"
    cp "$prefix/bin/libkiv-0.dll" "$work/"
    run_consumer "$work/consumer.exe" "$wine_run" "$version"
    ;;
msvc-lib)
    prefix=$1 nm=$2 readobj=$3
    need "$nm" "$readobj"
    lib=$prefix/lib/kiv.lib
    [ -f "$lib" ] || { echo "SKIP: no kiv.lib in the install tree (llvm-dlltool was not found)"; exit 77; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # What kiv.lib must provide: every name in the DLL's own export table,
    # and for the data items (KIV_DECLARE_DATA in the installed headers) only
    # an import pointer, no call thunk.
    "$readobj" --coff-exports "$prefix/bin/libkiv-0.dll" | sed -n 's/^ *Name: //p' | sort >"$work/exports"
    [ -s "$work/exports" ] || fail "no exports read from libkiv-0.dll"
    grep -hv '^[[:space:]]*#' "$prefix"/include/*.h | tr '\n' ' ' |
        sed 's:/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/: :g' |
        grep -o 'KIV_DECLARE_DATA[^;]*;' | sed 's/\[.*//; s/[[:space:];]*$//' |
        grep -o 'kiv_[A-Za-z0-9_]*$' | sort -u >"$work/data"
    # What kiv.lib holds: one line per import member,
    # "<dll> <code|data> <name type> <symbols...>".
    "$readobj" "$lib" | awk '
        /^File: / { dll = $2 }
        /^Format: COFF-import-file/ { if (rec != "") print rec; rec = dll; imp = 1; next }
        /^Format: / { if (rec != "") print rec; rec = ""; imp = 0 }
        imp && /^Type: / { rec = rec " " $2 }
        imp && /^Name type: / { rec = rec " " $3 }
        imp && /^Symbol: / { rec = rec " " $2 }
        END { if (rec != "") print rec }' >"$work/members"
    [ "$(wc -l <"$work/members")" -eq "$(wc -l <"$work/exports")" ] ||
        fail "kiv.lib has $(wc -l <"$work/members") imports, the DLL $(wc -l <"$work/exports") exports"
    while read -r name; do
        if grep -qx "$name" "$work/data"; then
            want="libkiv-0.dll data noprefix __imp__$name"
        else
            want="libkiv-0.dll code noprefix __imp__$name _$name"
        fi
        grep -qxF "$want" "$work/members" || fail "kiv.lib: no import member \"$want\""
    done <"$work/exports"
    # The symbol table agrees (this is what a linker searches).
    "$nm" "$lib" | awk '$2 == "T" || $2 == "D" { print $3 }' | sort >"$work/symbols"
    sed 's/^/__imp__/' "$work/exports" >"$work/want"
    grep -vxFf "$work/data" "$work/exports" | sed 's/^/_/' >>"$work/want"
    sort -o "$work/want" "$work/want"
    cmp -s "$work/symbols" "$work/want" || {
        diff "$work/want" "$work/symbols" >&2 || true
        fail "kiv.lib's symbols differ from the DLL's exports"
    }
    echo "kiv.lib imports all $(wc -l <"$work/exports") exports of libkiv-0.dll" \
        "($(wc -l <"$work/data") of them data) under their MSVC names"
    ;;
msvc)
    prefix=$1 work=$2 clang=$3 lld_link=$4 dlltool=$5 wine_run=$6 version=$7
    need "$clang" "$lld_link" "$dlltool"
    [ -f "$prefix/lib/kiv.lib" ] || { echo "SKIP: no kiv.lib in the install tree (llvm-dlltool was not found)"; exit 77; }
    rm -rf "$work"
    mkdir -p "$work"
    # ExitProcess is the program's only other import; its MSVC import library
    # is made here, since no Windows SDK is at hand.
    printf 'LIBRARY kernel32.dll\nEXPORTS\nExitProcess@4\n' >"$work/kernel32.def"
    "$dlltool" -m i386 -k -d "$work/kernel32.def" -l "$work/kernel32.lib"
    "$clang" --target=i686-pc-windows-msvc -ffreestanding -fno-stack-protector -O1 -Wall -Werror \
        -I"$prefix/include" -DKIV_EXPECTED_VERSION="\"$version\"" \
        -c "$here/msvc/consumer.c" -o "$work/consumer.obj" || fail "compiling the MSVC-style consumer"
    "$lld_link" /nologo /nodefaultlib /entry:start /subsystem:console /out:"$work/consumer.exe" \
        "$work/consumer.obj" "$prefix/lib/kiv.lib" "$work/kernel32.lib" || fail "linking against kiv.lib"
    cp "$prefix/bin/libkiv-0.dll" "$work/"
    "$wine_run" "$work/consumer.exe" </dev/null || fail "the MSVC-style consumer exited with $?"
    echo "linked against kiv.lib by $(basename "$lld_link") and ran against libkiv-0.dll"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
