#!/usr/bin/env bash
# The driver tests on a machine whose KVM cannot run the guest: a stand-in
# qemu-system-x86_64 first on PATH (failing_kvm/) fails every "-accel kvm" and hands
# every other accelerator to the real QEMU, and a device that can be opened for reading
# and writing stands in for /dev/kvm, so that KVM is tried. The whole driver tests must
# then pass on TCG and say why they fell back; a guest whose QEMU ends, or that never
# gets ready, falls back too (a boot alone); and a forced KVM fails at once with QEMU's
# words instead of waiting out the boot's time.
#   tests/drivers/accel_fallback_test.sh [BUILD]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
. "$root/tests/support/checks.sh"

REAL_QEMU="$(command -v qemu-system-x86_64)" || { echo "accel_fallback_test: qemu-system-x86_64 is missing" >&2; exit 2; }
export REAL_QEMU
export PATH="$here/failing_kvm:$PATH"
unset ZANDREL_QEMU_ACCEL
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Any file that can be opened for reading and writing will do: the test's QEMU never opens it.
fake_kvm="$work/kvm"
: > "$fake_kvm"

# drivers NAME FAILING_KVM [ENV=VALUE...] -- [driver_test options]: runs the driver tests, their
# output in $work/NAME.out and its exit code in $work/NAME.rc.
drivers() {
  local name="$1" mode="$2"
  shift 2
  local settings=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do settings+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  echo "-- $name (FAILING_KVM=$mode ${settings[*]})"
  env FAILING_KVM="$mode" "${settings[@]}" \
    timeout --kill-after=10 600 bash "$here/driver_test.sh" "$build" --kvm-device "$fake_kvm" "$@" \
    > "$work/$name.out" 2>&1
  echo $? > "$work/$name.rc"
  grep -E 'accelerator|guest booted|passed,|FAIL' "$work/$name.out" | sed 's/^/   > /' || true
}

drivers full error --
check "KVM's internal error: every driver test passes on TCG" eval '[ "$(cat "$work/full.rc")" -eq 0 ] &&
  grep -q "^ok    guest booted (tcg)" "$work/full.out" && grep -qE "^[0-9]+ passed, 0 failed" "$work/full.out"'
check "KVM's internal error: the fallback is said, with QEMU's words" \
  grep -q "falling back to TCG: QEMU said: KVM internal error. Suberror: 1" "$work/full.out"

drivers exit exit -- --boot-only
check "QEMU ends at once: the guest boots on TCG, and the fallback says how QEMU ended" eval '
  [ "$(cat "$work/exit.rc")" -eq 0 ] && grep -q "^ok    guest booted (tcg)" "$work/exit.out" &&
  grep -q "falling back to TCG: QEMU ended with exit code 1; it said: .*vcpu init failed" "$work/exit.out"'

drivers silent silent ZANDREL_QEMU_KVM_SECONDS=5 -- --boot-only
check "a KVM guest that never gets ready: TCG after the short deadline, and why" eval '
  [ "$(cat "$work/silent.rc")" -eq 0 ] && grep -q "^ok    guest booted (tcg)" "$work/silent.out" &&
  grep -q "falling back to TCG: the guest was not ready after 5 s; QEMU said: .*host doesn.t support" "$work/silent.out"'

began=$(date +%s)
drivers forced error ZANDREL_QEMU_ACCEL=kvm -- --boot-only
took=$(($(date +%s) - began))
check "forced KVM: no fallback, the failure named with QEMU's words, well before the boot's time (${took} s)" eval '
  [ "$(cat "$work/forced.rc")" -ne 0 ] && grep -q "^FAIL  guest booted (kvm)" "$work/forced.out" &&
  grep -q "QEMU said: KVM internal error" "$work/forced.out" && ! grep -q "falling back" "$work/forced.out" &&
  [ "$took" -lt 120 ]'

drivers forced-tcg error ZANDREL_QEMU_ACCEL=tcg -- --boot-only
check "forced TCG: KVM is not tried" eval '[ "$(cat "$work/forced-tcg.rc")" -eq 0 ] &&
  grep -q "accelerator: tcg, as ZANDREL_QEMU_ACCEL says" "$work/forced-tcg.out" && ! grep -q "falling back" "$work/forced-tcg.out"'

echo "$failures failed"
[ "$failures" -eq 0 ]
