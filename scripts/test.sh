#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the layout and names of
# every C++ file (scripts/check-format.sh, scripts/check-names.sh), the Linux build and its
# tests, zandrel-cli through real Linux serial drivers in a QEMU guest (and that guest on
# a machine whose KVM fails), the Linux tests again in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/), the Debian packages
# (tests/package/package_test.sh installs and purges them when run as root), then the
# Windows build (cross-built with mingw-w64) with its installer and .zip
# (scripts/package-windows.sh), and their tests under Wine, some of them against the Linux
# build's simulated recorder. Arguments go to both Linux ctest runs.
#
# Every core is used (scripts/jobs.sh: nproc, fewer when memory is short; ZANDREL_JOBS
# overrides); the tests that must not run beside others say so themselves (ctest's
# RESOURCE_LOCK and RUN_SERIAL). Each step has a time limit of its own: a step that is
# still running at its limit is stopped, named, and counts as failed. Each step runs
# even after an earlier one failed, except those that need what failed; the exit code
# is 0 only when every step passed. Ends with a table of the steps, their times and
# results.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
. scripts/jobs.sh

jobs="$(zandrel_jobs 1024)"
asan_jobs="$(zandrel_jobs 1536)"
export ZANDREL_JOBS="$jobs"
began=$SECONDS
summary=()
failed=0

# step NAME MINUTES COMMAND...: runs the command with a time limit; its exit code is the
# step's (124 when the limit ended it).
step() {
  local name="$1" minutes="$2"
  shift 2
  echo "== $name (at most $minutes min)"
  local start=$SECONDS
  timeout --kill-after=30s "${minutes}m" "$@"
  local code=$?
  local took=$((SECONDS - start))
  local result="passed"
  if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
    result="FAILED: still running after its limit of $minutes min, stopped"
    echo "FAIL  step \"$name\" was still running after its limit of $minutes min and was stopped"
  elif [ "$code" -ne 0 ]; then
    result="FAILED (exit code $code)"
  fi
  [ "$code" -eq 0 ] || failed=1
  summary+=("$(printf '%-72s %6d s  %s' "$name" "$took" "$result")")
  return "$code"
}

skip() {
  summary+=("$(printf '%-72s %6s    %s' "$1" "-" "not run: $2")")
  failed=1
}

echo "== $(nproc) cores: $jobs jobs at once ($asan_jobs for the sanitizer build's compilers)"
# With the Windows cross compiler from the start: the names check reads mingw-w64's headers.
step "Set-up (scripts/setup.sh --windows)" 20 bash scripts/setup.sh --windows || {
  echo "FAIL  the set-up failed; nothing can be built"
  exit 1
}
step "The layout and names of every C++ file (.clang-format, .clang-tidy)" 10 \
  bash -c 'bash scripts/check-format.sh; format=$?; bash scripts/check-names.sh; names=$?; [ "$format" -eq 0 ] && [ "$names" -eq 0 ]'

linux_built=0
step "Linux build (build/)" 20 bash -c "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null &&
  cmake --build build --parallel $jobs" && linux_built=1
if [ "$linux_built" -eq 1 ]; then
  step "Linux tests (ctest in build/)" 25 \
    bash -c 'cd build && exec ctest --output-on-failure --timeout 600 --parallel "$0" "$@"' "$jobs" "$@"
  # Debian's own kernel, fetched once with apt-get download into ~/.cache/zandrel-drivers.
  step "zandrel-cli through the Linux serial drivers (8250, ftdi_sio, pl2303, ch341, cp210x, cdc_acm) in a QEMU guest" 15 \
    bash tests/drivers/driver_test.sh build
  step "The driver tests where KVM fails: the fall-back to TCG" 15 bash tests/drivers/accel_fallback_test.sh build
else
  skip "Linux tests (ctest in build/)" "the Linux build failed"
  skip "The driver tests in QEMU" "the Linux build failed"
fi

# build-asan/ (cmake/sanitize.cmake): ctest there runs every test with the sanitizers'
# options, which zandrel, zandrel-cli and zandrel-sim inherit when a test starts them.
# cli_install is left out: it checks the files "cmake --install" puts in place, and runs
# none of the programs. A report fails the step even when the test that met it passed
# (say, one that threw a child's stderr away and only expected it to fail).
reports=build-asan/sanitizer-reports
rm -rf "$reports"
if step "Sanitizer build (build-asan/)" 25 bash -c "cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZANDREL_SANITIZE=ON > /dev/null && cmake --build build-asan --parallel $asan_jobs"; then
  step "Linux tests with AddressSanitizer and UndefinedBehaviorSanitizer" 30 \
    bash -c 'cd build-asan && exec ctest --output-on-failure --timeout 600 --parallel "$0" -E "^cli_install$" "$@"' \
    "$jobs" "$@"
  if compgen -G "$reports/*" > /dev/null; then
    for report in "$reports"/*; do
      echo "-- $report"
      cat "$report"
    done
    summary+=("FAIL  the sanitizers reported in $reports")
    failed=1
  fi
else
  skip "Linux tests with AddressSanitizer and UndefinedBehaviorSanitizer" "the sanitizer build failed"
fi

step "The Debian packages: built, checked, installed, run and purged" 20 bash tests/package/package_test.sh

if step "The Windows build, its installer and .zip" 25 bash scripts/package-windows.sh; then
  if [ "$linux_built" -eq 1 ]; then
    step "The Windows tests under Wine" 30 bash tests/wine/run_windows_tests.sh --parallel "$jobs"
  else
    skip "The Windows tests under Wine" "they need the Linux build"
  fi
else
  skip "The Windows tests under Wine" "the Windows build failed"
fi

echo
echo "== Steps ($(nproc) cores, $jobs jobs at once), $((SECONDS - began)) s in all"
printf '%s\n' "${summary[@]}"
exit "$failed"
