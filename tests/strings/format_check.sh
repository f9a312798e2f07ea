#!/bin/sh
# The format attribute of the formatting functions (KIV_PRINTF_FORMAT in
# kiv_general.h), with each compiler at hand:
#   format_check.sh INCLUDE-DIR GCC [CLANG]
# format_good.c must build without a warning (also under -Wpedantic with void
# pointers for "%p"); every case of format_bad.c must fail with a format warning
# made an error, and build once KIV_NO_FORMAT_CHECK turns the checks off.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
include=$1
gcc=$2
clang=${3:-}
cases="1 2 3 4 5 6 7 8"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

fail() {
    echo "FAIL: $*" >&2
    cat "$log" >&2
    exit 1
}

check_compiler() {
    name=$1
    shift
    # "$@" is the compiler command up to its options.
    "$@" -std=c99 -I"$include" -Wall -Wextra -Wformat=2 -Werror -fsyntax-only "$here/format_good.c" >"$log" 2>&1 ||
        fail "$name: good.c warns"
    "$@" -std=c99 -I"$include" -Wall -Wextra -Wpedantic -Wformat=2 -Werror -DPEDANTIC -fsyntax-only \
        "$here/format_good.c" >"$log" 2>&1 || fail "$name: good.c warns under -Wpedantic"
    for c in $cases; do
        if "$@" -std=c99 -I"$include" -Wall -Werror=format -DCASE="$c" -fsyntax-only "$here/format_bad.c" >"$log" 2>&1; then
            fail "$name: case $c of bad.c builds: the mismatch is not checked"
        fi
        grep -q "format" "$log" || fail "$name: case $c of bad.c fails, but not on its format"
        "$@" -std=c99 -I"$include" -Wall -Werror -DCASE="$c" -DKIV_NO_FORMAT_CHECK -fsyntax-only "$here/format_bad.c" \
            >"$log" 2>&1 || fail "$name: case $c of bad.c does not build with KIV_NO_FORMAT_CHECK"
    done
    echo "$name: good.c passes, the $(echo $cases | wc -w) cases of bad.c are refused"
}

check_compiler gcc "$gcc"
case "$clang" in
"" | *-NOTFOUND) echo "clang: not found, not checked" ;;
*) check_compiler clang "$clang" --target=i686-w64-windows-gnu ;;
esac
