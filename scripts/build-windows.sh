#!/usr/bin/env bash
# Builds the Windows programs and their tests with mingw-w64 into build-windows/
# (zandrel-cli.exe in build-windows/cli/, the window zandrel.exe in build-windows/ui/,
# test programs in build-windows/tests/),
# installing the cross compiler and Wine first when they are missing.
# Statically linked: each .exe runs on its own, no DLL beside it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh --windows
cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DZANDREL_BUILD_UI=ON > /dev/null
. "$root/scripts/jobs.sh"
cmake --build build-windows --parallel "$(zandrel_jobs 1024)" "$@"
