#!/usr/bin/env bash
# Runs every test of the Windows build under Wine: the cross-built unit tests (one Wine
# process per test case, in the prefix build-windows/wine-prefix) and the runs driven
# from the Linux side (serial over mapped ptys, zandrel-cli.exe against zandrel-sim),
# and the window zandrel.exe driven by window messages on a private X server (Xvfb),
# each in a prefix of its own. Needs the Linux build (build/) and the Windows build
# (scripts/build-windows.sh). Ends every Wine server it started; the exit code is
# ctest's.
#   tests/wine/run_windows_tests.sh [ctest arguments...]
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build-windows"
prefix="$build/wine-prefix"
runner="$root/tests/wine/wine_exe.sh"

# The prefix is made before ctest lists the tests: making it takes longer than the
# listing of one test program may.
"$runner" "$prefix" || exit 1
trap '"$runner" "$prefix" --stop' EXIT
cd "$build" && ctest --output-on-failure --timeout 900 "$@"
