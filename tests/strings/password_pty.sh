#!/bin/sh
# Runs the console password tests under a pseudo-terminal: Wine gives a
# program a console only when it runs on a terminal, and the prompt reads
# keystrokes from the console, never from standard input.
#   password_pty.sh WINE_RUN HELPER_EXE
# Exit status: the helper's, or 77 (skipped) when script(1) is missing.
wine_run=$1
helper=$2

if ! command -v script >/dev/null 2>&1; then
    echo "SKIP: script(1) from util-linux is not installed; without a pseudo-terminal Wine gives" \
         "the helper no console, so the keystroke cases cannot run"
    exit 77
fi

dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT

"$wine_run" "$helper" --keys >"$dir/keys" </dev/null || { echo "cannot list the keystrokes"; exit 1; }
mkfifo "$dir/in" || exit 1

# The terminal must be in raw mode before the first key reaches it: in the
# default cooked mode its line discipline would itself act on Backspace,
# Ctrl-Z and Ctrl-C and hold everything back until a line end. So script
# gets the keys only after stty has run (the "ready" file); Wine keeps the
# terminal raw and leaves input already queued in place.
KIV_PTY_KEYS=1 timeout 120 script -qec \
    "stty raw -echo && : >'$dir/ready' && exec '$wine_run' '$helper' --gtest_brief=1 >'$dir/out' 2>&1" \
    /dev/null <"$dir/in" >"$dir/tty" 2>&1 &
pid=$!
exec 3>"$dir/in"
while [ ! -e "$dir/ready" ] && kill -0 "$pid" 2>/dev/null; do
    sleep 0.02
done
cat "$dir/keys" >&3
exec 3>&-
wait "$pid"
rc=$?
cat "$dir/out" 2>/dev/null
[ "$rc" -eq 0 ] || { echo "script exit status $rc"; cat -v "$dir/tty"; }
exit "$rc"
