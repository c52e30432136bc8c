#!/usr/bin/env bash
# Runs a Windows program under Wine: the Windows build's test runner (ctest and test
# discovery call it for every test program).
#   tests/wine/wine_exe.sh PREFIX_DIR PROGRAM.exe [ARGS...]
# Makes the prefix (and the pty modem-line shim beside it) on first use, under a lock so
# that parallel tests make them once; the exit code is the program's.
#   tests/wine/wine_exe.sh PREFIX_DIR          only makes the prefix
#   tests/wine/wine_exe.sh PREFIX_DIR --stop   ends the prefix's Wine server
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/wine_prefix.sh"

mkdir -p "$(dirname "$1")"
prefix="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shift
if [ "${1:-}" = "--stop" ]; then
  [ -f "$prefix/system.reg" ] || exit 0
  wine_prefix_make "$prefix" && wine_prefix_stop
  exit 0
fi
(
  flock 9
  wine_shim_build "$prefix.shim.so" && wine_prefix_make "$prefix"
) 9> "$prefix.lock" || exit 1
[ $# -gt 0 ] || exit 0
wine_prefix_make "$prefix" && WINE_PTY_SHIM="$prefix.shim.so" wine_prefix_run "$@"
