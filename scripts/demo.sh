#!/usr/bin/env bash
# The demo: sets up, builds the programs (the window zandrel, zandrel-cli and
# zandrel-sim), starts the simulated recorder
# on a pseudo-terminal (at the real line's 115200 bits per second) and uploads a
# generated image through zandrel-cli, with its progress bar and closing lines. Ends by
# printing the recorder's verdict. Leaves nothing running and nothing behind but the
# build directory.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
cli="$build/cli/zandrel-cli"
sim="$build/sim/zandrel-sim"

"$root/scripts/setup.sh"
# Every program the README's "Using it" names afterwards: the window as well, so that
# build/ui/zandrel is there too.
programs=(zandrel zandrel-cli zandrel-sim)
echo "== Building ${programs[*]} in $build"
cmake -S "$root" -B "$build" -G Ninja > /dev/null
cmake --build "$build" --target "${programs[@]}"

work="$(mktemp -d "${TMPDIR:-/tmp}/zandrel-demo.XXXXXX")"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2> /dev/null; then
    kill "$sim_pid" 2> /dev/null || true
    wait "$sim_pid" 2> /dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

image="$work/demo.hdf"
port="$work/ttyDEMO"
report="$work/report.json"

echo
echo "== A sample image: 32 full blocks and one part block"
"$sim" --content-size 132000 --seed 2024 --write-image "$image" --write-only
"$cli" check "$image"

echo
echo "== The simulated recorder on a pseudo-terminal, linked as $port"
"$sim" --image "$image" --link "$port" --baud 115200 --report "$report" > "$work/sim.out" 2> "$work/sim.err" &
sim_pid=$!
for _ in $(seq 200); do
  [ -e "$port" ] && break
  kill -0 "$sim_pid" 2> /dev/null || break
  sleep 0.05
done
if [ ! -e "$port" ]; then
  echo "zandrel-sim did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi

echo
# --yes: the simulated recorder is off until the program opens the port, so there is no
# need to wait for Enter after the reminder to switch it off.
echo "== zandrel-cli upload --yes --port $port $(basename "$image")"
status=0
"$cli" upload --yes --port "$port" "$image" || status=$?
echo
echo "== zandrel-cli ended with exit code $status"

sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=""

echo "== The recorder's verdict"
python3 - "$report" << 'PY'
import json, sys
report = json.load(open(sys.argv[1]))
s = report["sessions"][-1] if report["sessions"] else {}
print(f"outcome:        {report['outcome']}")
print(f"last step:      {s.get('last_step', '-')}")
print(f"image received: {s.get('received_size', 0)} of {report.get('expected_size')} bytes, "
      f"{'identical' if s.get('first_difference', 0) == -1 else 'differs at byte ' + str(s.get('first_difference'))}")
print(f"chunks:         {s.get('chunks', 0)} acknowledged, {s.get('resends', 0)} sent again")
print(f"time on line:   {s.get('seconds', 0):.1f} s at {report.get('baud')} bit/s")
PY
echo
echo "== Built in $build: ui/zandrel (the window), cli/zandrel-cli, sim/zandrel-sim"
exit "$status"
