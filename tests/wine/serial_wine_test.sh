#!/usr/bin/env bash
# Runs the Windows serial test program under Wine against two COM ports whose far ends
# this script plays from the host (tests/wine/serial_peer.cpp): COM5 echoes, \\.\COM12
# floods (the second also takes the device-namespace name of ports from 10 on).
#   tests/wine/serial_wine_test.sh [BUILD_DIR] [gtest arguments...]
# BUILD_DIR is the Windows build (build-windows by default); the prefix and the peer are
# kept under BUILD_DIR/wine-serial between runs. The exit code is the test program's.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build-windows}"
[ $# -gt 0 ] && shift
build="$(cd "$build" && pwd)"
exe="$build/tests/serial/serial_wine_test.exe"
[ -f "$exe" ] || { echo "serial_wine_test: no $exe; build the Windows tests first" >&2; exit 2; }

. "$here/wine_prefix.sh"
. "$root/tests/support/checks.sh"
work="$build/wine-serial"
mkdir -p "$work"
peer="$work/serial_peer"
if [ ! -x "$peer" ] || [ "$here/serial_peer.cpp" -nt "$peer" ]; then
  c++ -std=c++20 -O2 -Wall -Wextra -o "$peer" "$here/serial_peer.cpp" || exit 2
fi

pids=()
cleanup() {
  wine_prefix_stop
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
  wait 2> /dev/null
  rm -f "$work/echo" "$work/flood"
}
trap cleanup EXIT

rm -f "$work/echo" "$work/flood"
"$peer" echo "$work/echo" & pids+=($!)
"$peer" flood "$work/flood" & pids+=($!)
wait_for 5 eval '[ -L "$work/echo" ] && [ -L "$work/flood" ]'
[ -L "$work/echo" ] && [ -L "$work/flood" ] || { echo "serial_wine_test: the peers made no ptys" >&2; exit 2; }

wine_shim_build "$work/shim.so" || exit 2
wine_prefix_make "$work/prefix" || exit 2
wine_prefix_map_com 5 "$work/echo"
wine_prefix_map_com 12 "$work/flood"
# Only the two ports of this run: leftovers of another run would show in the port list.
for link in "$WINEPREFIX"/dosdevices/com*; do
  case "$link" in */com5 | */com12) ;; *) rm -f "$link" ;; esac
done

export ZANDREL_TEST_COM_ECHO=COM5
export ZANDREL_TEST_COM_FLOOD='\\.\COM12'
# A hang (a Close that never returns) fails the run instead of stalling it.
timeout 600 bash -c '. "$0/wine_prefix.sh"; wine_prefix_run "$@"' "$here" "$exe" "$@"
