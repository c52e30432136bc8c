#!/usr/bin/env bash
# zandrel-cli through real Linux serial drivers (8250, ftdi_sio, pl2303, ch341, cp210x,
# cdc_acm) in a QEMU guest that runs Debian's own kernel: uploads, cable tests, a recorder
# that falls silent and an adapter pulled out mid-upload, against zandrel-sim (see
# driver_test.py). Needs qemu-system-x86 and busybox-static (scripts/setup.sh), a C
# compiler for the guest's helpers (serial-counters, usb-chip), and a build with
# zandrel-cli, zandrel-sim and line-watch. The kernel is
# fetched once with apt-get download into ~/.cache/zandrel-drivers (ZANDREL_DRIVERS_CACHE).
#   tests/drivers/driver_test.sh [BUILD] [driver_test.py options: --keep DIR, ...]
# BUILD defaults to build/. Prints one line per check, then "N passed, N failed"; exit
# code 0 when every check passed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
[ $# -gt 0 ] && shift
for tool in qemu-system-x86_64 python3 cc strip ldd apt-get dpkg-deb; do
  command -v "$tool" > /dev/null || { echo "driver_test: $tool is missing; run scripts/setup.sh" >&2; exit 2; }
done
[ -x /bin/busybox ] || { echo "driver_test: /bin/busybox is missing; run scripts/setup.sh" >&2; exit 2; }
exec python3 "$here/driver_test.py" --build "$build" "$@"
