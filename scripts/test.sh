#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the layout of every C++
# file (scripts/check-format.sh), the Linux build and its
# tests, those tests again in a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), the Debian packages (tests/package/package_test.sh installs and purges
# them when run as root), then the Windows build (cross-built with mingw-w64) with its
# installer and .zip (scripts/package-windows.sh), and their tests under Wine, some of
# them against the Linux build's simulated recorder. Arguments go to both Linux ctest
# runs. Fails when any set fails; each set runs even after an earlier one failed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh
echo "== The layout of every C++ file (.clang-format)"
format=0
bash scripts/check-format.sh || format=$?

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel 2
linux=0
(cd build && ctest --output-on-failure --timeout 600 --parallel 2 "$@") || linux=$?

echo "== zandrel-cli through the Linux serial drivers (8250, ftdi_sio, pl2303, ch341, cp210x, cdc_acm) in a QEMU guest"
# Debian's own kernel, fetched once with apt-get download into ~/.cache/zandrel-drivers.
drivers=0
bash tests/drivers/driver_test.sh build || drivers=$?

echo "== The Linux tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer"
# build-asan/ (cmake/sanitize.cmake): ctest there runs every test with the sanitizers'
# options, which zandrel, zandrel-cli and zandrel-sim inherit when a test starts them.
# cli_install is left out: it checks the files "cmake --install" puts in place, and runs
# none of the programs. A report fails the set even when the test that met it passed
# (say, one that threw a child's stderr away and only expected it to fail).
sanitize=0
reports=build-asan/sanitizer-reports
rm -rf "$reports"
{
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_SANITIZE=ON &&
    cmake --build build-asan --parallel 2 &&
    (cd build-asan && ctest --output-on-failure --timeout 600 --parallel 2 -E '^cli_install$' "$@")
} || sanitize=$?
if compgen -G "$reports/*" > /dev/null; then
  for report in "$reports"/*; do
    echo "-- $report"
    cat "$report"
  done
  [ "$sanitize" -ne 0 ] || sanitize=1
fi

echo "== The Debian packages: built, checked, installed, run and purged"
package=0
bash tests/package/package_test.sh || package=$?

echo "== The Windows build and its installer, their tests under Wine"
bash scripts/package-windows.sh
windows=0
bash tests/wine/run_windows_tests.sh --parallel 2 || windows=$?

[ "$format" -eq 0 ] && [ "$linux" -eq 0 ] && [ "$drivers" -eq 0 ] && [ "$sanitize" -eq 0 ] && [ "$package" -eq 0 ] &&
  [ "$windows" -eq 0 ]
