#!/usr/bin/env bash
# zandrel-cli.exe under Wine on a loaded machine: RUNS uploads of a 20,000-byte image to
# the Linux zandrel-sim on COM5 (a pty mapped into a private prefix), one after the
# other, while two CPU-bound loops keep the cores busy. Every run must end well, and
# within its time limit: a close that waits for ever on an operation the driver does not
# give back (Wine serves the wait for port events from a thread of its own) shows as a
# run that never ends.
#   tests/wine/cli_load_wine_test.sh [WINDOWS_BUILD [LINUX_BUILD [RUNS]]]
# Defaults: build-windows, build, 20 runs. Prints one line per run; the exit code is the
# number of failed runs (0: all passed). Leaves no process running.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/builds.sh" "$@"
runs="${3:-20}"
exe="$windows_build/cli/zandrel-cli.exe"
sim="$linux_build/sim/zandrel-sim"
require_built cli_load_wine_test "$exe" "$sim"

. "$here/wine_prefix.sh"
. "$root/tests/support/checks.sh"
work="$windows_build/wine-cli-load"
rm -rf "$work/runs"
mkdir -p "$work/runs"
port="$work/runs/pvr"

sim_pid=""
load_pids=()
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2> /dev/null
    wait "$sim_pid" 2> /dev/null
    sim_pid=""
  fi
}
cleanup() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2> /dev/null; done
  wait "${load_pids[@]}" 2> /dev/null
  wine_prefix_stop
  wine_prefix_unmap_com 5
  stop_sim
}
trap cleanup EXIT

wine_shim_build "$work/shim.so" || exit 2
wine_prefix_make "$work/prefix" || exit 2

image="$work/runs/fw.hdf"
"$sim" --content-size 20000 --seed 11 --write-image "$image" --write-only > /dev/null || exit 2

for _ in 1 2; do
  (while :; do :; done) &
  load_pids+=($!)
done

failures=0
for n in $(seq "$runs"); do
  report="$work/runs/run$n.json"
  out="$work/runs/run$n.out"
  rm -f "$port"
  "$sim" --image "$image" --link "$port" --report "$report" --open-timeout 30 --leave-timeout 10 \
    > /dev/null 2> "$report.err" &
  sim_pid=$!
  wait_for 10 eval '[ -e "$port" ] || has_ended "$sim_pid"'
  wine_prefix_map_com 5 "$port"
  started=$(date +%s)
  (cd "$work/runs" && timeout 120 bash -c '. "$1/wine_prefix.sh"; shift; wine_prefix_run "$@"' _ "$here" \
    "$exe" upload --yes --port COM5 fw.hdf < /dev/null > "$out" 2>&1)
  code=$?
  took=$(($(date +%s) - started))
  wait_for 20 has_ended "$sim_pid"
  stop_sim
  verdict="ok"
  if [ "$code" = 124 ]; then
    verdict="did not end within 120 s"
  elif [ "$code" != 0 ]; then
    verdict="exit code $code"
  elif ! python3 - "$report" << 'PY'; then
import json, sys
s = json.load(open(sys.argv[1]))["sessions"][-1]
sys.exit(0 if s["outcome"] == "ok" and s["completed"] and s["image_match"] else 1)
PY
    verdict="the recorder's report does not show the image received"
  fi
  if [ "$verdict" = ok ]; then
    echo "ok    run $n (${took} s)"
  else
    echo "FAIL  run $n: $verdict"
    tail -n 15 "$out"
    failures=$((failures + 1))
  fi
done
exit "$failures"
