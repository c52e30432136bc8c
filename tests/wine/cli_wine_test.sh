#!/usr/bin/env bash
# zandrel-cli.exe under Wine against the Linux zandrel-sim on COM5, a pty mapped into a
# private prefix: each run is made twice, by the Windows program and by the Linux
# zandrel-cli against the same simulated recorder, and the two must end alike (the Linux
# program is the one the end-to-end tests hold to the protocol's locations); the
# recorder's report must say what the run claims.
#   tests/wine/cli_wine_test.sh [WINDOWS_BUILD [LINUX_BUILD]]
# Defaults: build-windows and build. Prints one line per check; the exit code is the
# number of failed checks (0: all passed). Leaves no process running.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/builds.sh" "$@"
exe="$windows_build/cli/zandrel-cli.exe"
linux_cli="$linux_build/cli/zandrel-cli"
sim="$linux_build/sim/zandrel-sim"
require_built cli_wine_test "$exe" "$linux_cli" "$sim"

. "$here/wine_prefix.sh"
. "$root/tests/support/checks.sh"
work="$windows_build/wine-cli"
rm -rf "$work/runs"
mkdir -p "$work/runs"
port="$work/runs/pvr"

sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2> /dev/null
    wait "$sim_pid" 2> /dev/null
    sim_pid=""
  fi
}
cleanup() {
  # The Wine server first: it holds the pty open until it ends.
  wine_prefix_stop
  wine_prefix_unmap_com 5
  wine_prefix_unmap_com 12
  stop_sim
}
trap cleanup EXIT

wine_shim_build "$work/shim.so" || exit 2
wine_prefix_make "$work/prefix" || exit 2

# Starts the simulator with the given options (and a report of its own), waits for its
# link to the pty.
start_sim() {
  local report="$1"
  shift
  rm -f "$port"
  "$sim" "$@" --link "$port" --report "$report" --open-timeout "${sim_open_timeout:-30}" --leave-timeout 10 \
    > /dev/null 2> "$report.err" &
  sim_pid=$!
  wait_for 10 eval '[ -e "$port" ] || has_ended "$sim_pid"'
  [ -e "$port" ] && return 0
  echo "cli_wine_test: zandrel-sim did not start: $(cat "$report.err")" >&2
  return 1
}

# Waits up to 20 s for the simulator to write its report and end.
finish_sim() {
  wait_for 20 has_ended "$sim_pid"
  stop_sim
}

# run_pair NAME "SIM OPTIONS" CLI ARGUMENTS...: the run by both programs, each started in
# the runs folder (so that an image named there is found by either). Leaves
# $work/runs/NAME.{windows,linux}.{out,code,json} behind.
run_pair() {
  local name="$1" sim_options="$2"
  shift 2
  local base="$work/runs/$name"
  # shellcheck disable=SC2086
  start_sim "$base.windows.json" $sim_options || return 1
  wine_prefix_map_com 5 "$port"
  (cd "$work/runs" && timeout 300 bash -c '. "$1/wine_prefix.sh"; shift; wine_prefix_run "$@"' _ "$here" \
    "$exe" "$@" --port COM5 < /dev/null > "$base.windows.out" 2>&1)
  echo $? > "$base.windows.code"
  finish_sim
  # shellcheck disable=SC2086
  start_sim "$base.linux.json" $sim_options || return 1
  (cd "$work/runs" && timeout 300 "$linux_cli" "$@" --port "$port" < /dev/null > "$base.linux.out" 2>&1)
  echo $? > "$base.linux.code"
  finish_sim
}

code() { cat "$work/runs/$1.$2.code"; }
same_code() { [ "$(code "$1" windows)" = "$(code "$1" linux)" ]; }
code_is() { [ "$(code "$1" windows)" = "$2" ]; }
# report NAME PLATFORM PYTHON-EXPRESSION: true when the expression holds of the report
# (r: the report, s: its last session).
report() {
  python3 - "$work/runs/$1.$2.json" "$3" << 'PY'
import json, sys
r = json.load(open(sys.argv[1]))
s = r["sessions"][-1] if r["sessions"] else {}
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}
# The exit code is the location the program names in its last "Error location N." line.
code_names_location() {
  local location
  location="$(grep -o 'Error location [0-9]*\.' "$work/runs/$1.windows.out" | tail -1 | tr -dc 0-9)"
  [ -n "$location" ] && [ "$(code "$1" windows)" = "$location" ]
}

image="$work/runs/fw.hdf"
"$sim" --content-size 20000 --seed 7 --write-image "$image" --write-only > /dev/null || exit 2
small="$work/runs/small.hdf"
"$sim" --content-size 300 --seed 7 --write-image "$small" --write-only > /dev/null || exit 2

# The port list: the mapped COM5, and none of the COM1..COM4 that Wine would give the
# host's own serial devices.
start_sim "$work/runs/ports.json" --loopback || exit 2
wine_prefix_map_com 5 "$port"
wine_prefix_run "$exe" ports < /dev/null > "$work/runs/ports.windows.out" 2>&1
echo $? > "$work/runs/ports.windows.code"
stop_sim
check "ports: lists the mapped COM5" grep -q "^COM5 " "$work/runs/ports.windows.out"
# (Wine's COM1 stands in its list of serial devices: it is shown, but among the ports that
# cannot be opened.)
check "ports: nothing of the host's serial devices offered" \
  eval '! sed "/^Cannot be opened:/,\$d" "$work/runs/ports.windows.out" | grep -q "^COM[1-4] "'

# set-latency, what the elevated copy runs: a port that is no present FTDI adapter (the
# mapped COM5) and a value outside 1 to 255 are refused, and nothing is stored.
wine_prefix_run "$exe" set-latency --port COM5 --ms 1 < /dev/null > "$work/runs/latency.out" 2>&1
echo $? > "$work/runs/latency.code"
check "set-latency: a port that is no FTDI adapter is refused" \
  eval '[ "$(cat "$work/runs/latency.code")" = 255 ] && grep -q "no FTDI adapter is present as COM5" "$work/runs/latency.out"'
wine_prefix_run "$exe" set-latency --port COM5 --ms 0 < /dev/null > "$work/runs/latency0.out" 2>&1
echo $? > "$work/runs/latency0.code"
check "set-latency: a value outside 1 to 255 is refused as a wrong command line" \
  eval '[ "$(cat "$work/runs/latency0.code")" = 2 ]'
wine_prefix_run "$exe" --help < /dev/null > "$work/runs/help.out" 2>&1
check "--help: the examples name a Windows port (COM3), no Linux device" \
  eval 'grep -q -- "--port COM3 firmware.hdf" "$work/runs/help.out" && ! grep -q /dev/tty "$work/runs/help.out"'
check "upload --help: offers --set-latency" eval 'wine_prefix_run "$exe" upload --help 2>&1 | grep -q -- --set-latency'

# An upload of five blocks: received byte for byte.
run_pair upload "--image $image" upload --yes fw.hdf
check "upload: ends well" code_is upload 0
check "upload: the recorder received the image unchanged" report upload windows \
  's["outcome"] == "ok" and s["completed"] and s["image_match"] and s["first_difference"] == -1'

# --port COM12: a port from 10 on, named as a user types it (only COM1 to COM9 are DOS
# device names; the open takes it as \\.\COM12). An upload through it ends well.
start_sim "$work/runs/com12.windows.json" --image "$image" || exit 2
wine_prefix_map_com 12 "$port"
(cd "$work/runs" && timeout 300 bash -c '. "$1/wine_prefix.sh"; shift; wine_prefix_run "$@"' _ "$here" \
  "$exe" upload --yes --port COM12 fw.hdf < /dev/null > "$work/runs/com12.windows.out" 2>&1)
echo $? > "$work/runs/com12.windows.code"
finish_sim
wine_prefix_unmap_com 12
check "--port COM12: ends well" code_is com12 0
check "--port COM12: the recorder received the image unchanged" report com12 windows \
  's["outcome"] == "ok" and s["completed"] and s["image_match"]'

# A refused chunk is sent again, once, the same.
run_pair refused "--image $image --refuse-chunk 3" upload --yes fw.hdf
check "refused chunk: ends well" code_is refused 0
check "refused chunk: sent again once, unchanged, image intact" report refused windows \
  's["resends"] == 1 and s["resends_identical"] and s["image_match"]'

# Silence at a chunk's end: the chunk's location is the exit code, as on Linux.
run_pair silent "--image $small --silent-at chunk1" upload --yes small.hdf
check "silence after a chunk: the exit code is the location named" code_names_location silent
check "silence after a chunk: the same location as on Linux" same_code silent
check "silence after a chunk: the recorder fell silent there" report silent windows 's["last_step"] == "chunk1"'

# --trace: zandrel-cli.exe keeps a trace of a run that fails (silence after a chunk), which
# the Linux program decodes to the location the run ended at; the Linux simulator replays
# its recorder to the Windows program, which ends there again.
traced_run() {
  wine_prefix_map_com 5 "$port"
  (cd "$work/runs" && timeout 300 bash -c '. "$1/wine_prefix.sh"; shift; wine_prefix_run "$@"' _ "$here" \
    "$exe" upload --yes --port COM5 --trace "$1.trace" small.hdf < /dev/null > "$work/runs/$1.windows.out" 2>&1)
  echo $? > "$work/runs/$1.windows.code"
  finish_sim
}
start_sim "$work/runs/traced.windows.json" --image "$small" --silent-at chunk1 || exit 2
traced_run traced
"$linux_cli" decode --json "$work/runs/traced.trace" > "$work/runs/traced.decoded.json" 2> "$work/runs/traced.decode.err"
check "--trace: the Windows program's trace decodes, where the run said it stopped" python3 - \
  "$work/runs/traced.decoded.json" "$(code traced windows)" << 'PY'
import json, sys
d = json.load(open(sys.argv[1]))
location = int(sys.argv[2])
sys.exit(0 if location > 0 and d["end"]["location"] == location and d["stop"]["location"] == location else 1)
PY
start_sim "$work/runs/replayed.windows.json" --replay "$work/runs/traced.trace" || exit 2
traced_run replayed
check "--trace: replayed, the Windows program ends at the same location" \
  eval '[ "$(code replayed windows)" = "$(code traced windows)" ] && report replayed windows "s[\"outcome\"] == \"ok\""'

# Cable test through the loop-back plug: passes; a dropped byte fails it as on Linux.
run_pair cable "--loopback" cable-test --yes
check "cable test: passes" code_is cable 0
check "cable test: every byte echoed" report cable windows 's["outcome"] == "ok" and s["echoed"] > 0'
run_pair dropped "--loopback --drop-byte 5" cable-test --yes
check "cable test, a byte dropped: the exit code is the location named" code_names_location dropped
# Byte 5 is the fourth of the 16 random ones (location 5); a wait that misses its byte
# takes the later ones until one is the byte it wants, so the test fails there or at a
# later byte of the 16 (locations up to 17), as the random bytes have it.
check "cable test, a byte dropped: fails at that byte or after it among the 16" \
  eval '[ "$(code dropped windows)" -ge 5 ] && [ "$(code dropped windows)" -le 17 ]'

# Ctrl-C while the program waits for the recorder to start: Wine turns a SIGINT of the
# program's process into CTRL_C_EVENT for the console control handler (the way a
# terminal's Ctrl-C reaches a Windows program run from it); the wait gives up at location 1
# within 10 s, and the run reads as cancelled there, with exit code 130.
# interrupt NAME COUNT: Ctrl-C COUNT times, 0.2 s apart (well inside the second the wait
# takes to look again), during the wait.
interrupt() {
  local name="$1" count="$2" out="$work/runs/$1.windows.out"
  start_sim "$work/runs/$name.windows.json" --image "$image" --no-announce || return 1
  wine_prefix_map_com 5 "$port"
  cd "$work/runs" || return 1
  wine_prefix_start "$exe" upload --yes --port COM5 fw.hdf < /dev/null > "$out" 2>&1
  cd "$root" || return 1
  # The wait has begun once the program says so.
  wait_for 30 grep -q "Waiting for the recorder" "$out"
  sleep 1
  for _ in $(seq "$count"); do
    kill -INT "$WINE_PREFIX_PID"
    sleep 0.2
  done
  # The wait gives up at its next look, well within the 30 s it would otherwise last.
  wait_for 10 has_ended "$WINE_PREFIX_PID"
  kill -KILL "$WINE_PREFIX_PID" 2> /dev/null
  wait "$WINE_PREFIX_PID"
  echo $? > "$work/runs/$name.windows.code"
  finish_sim
}
interrupt interrupt 1
check "Ctrl-C during the wait: ends with 130" code_is interrupt 130
check "Ctrl-C during the wait: says so" \
  grep -q "Cancelled by Ctrl-C at error location 1 (the opening exchange)" "$work/runs/interrupt.windows.out"

# A second Ctrl-C ends the program at once, with the port closed, as on Linux.
interrupt twice 2
start_sim "$work/runs/twice.linux.json" --image "$image" --no-announce || exit 2
(cd "$work/runs" && exec "$linux_cli" upload --yes --port "$port" fw.hdf < /dev/null > "$work/runs/twice.linux.out" 2>&1) &
linux_pid=$!
wait_for 30 grep -q "Waiting for the recorder" "$work/runs/twice.linux.out"
sleep 1
kill -INT "$linux_pid"
sleep 0.2
kill -INT "$linux_pid"
wait "$linux_pid"
echo $? > "$work/runs/twice.linux.code"
finish_sim
check "Ctrl-C twice: ends at once" grep -q "Ended at once" "$work/runs/twice.windows.out"
check "Ctrl-C twice: the same exit code as on Linux" same_code twice

# The files a run writes never harm the image, whatever name leads to it; names print with
# their control characters escaped. Nothing here reaches a port (COM9 is not mapped).
victim="$work/runs/victim.hdf"
cp "$image" "$victim"
cp "$image" "$work/runs/debug9200.kvl"
in_runs() { (cd "$work/runs" && wine_prefix_run "$exe" "$@" < /dev/null 2>&1); }
in_runs upload --yes --port COM9 --debug-copy victim.hdf victim.hdf > "$work/runs/copy-is-image.out"
echo $? > "$work/runs/copy-is-image.code"
in_runs upload --yes --port COM9 --log victim victim > "$work/runs/log-is-image.out"
echo $? > "$work/runs/log-is-image.code"
in_runs upload --yes -d 3 --port COM9 debug9200.kvl > "$work/runs/level3-copy.out"
echo $? > "$work/runs/level3-copy.code"
in_runs check "$(printf 'x\033]0;owned\007\033[2J.hdf')" > "$work/runs/control-name.out"
unchanged() { cmp -s "$image" "$1"; }
check "debug copy named as the image: refused, image unchanged" \
  eval 'grep -q "it is the image being uploaded" "$work/runs/copy-is-image.out" && unchanged "$victim" &&
        [ "$(cat "$work/runs/copy-is-image.code")" = 255 ]'
check "log named as the image: refused, image unchanged" \
  eval 'grep -q "cannot open victim: it is the image being uploaded" "$work/runs/log-is-image.out" &&
        unchanged "$victim" && [ "$(cat "$work/runs/log-is-image.code")" = 255 ]'
check "-d 3 with an image named debug9200.kvl: refused, image unchanged" \
  eval 'grep -q "it is the image being uploaded" "$work/runs/level3-copy.out" && unchanged "$work/runs/debug9200.kvl"'
check "control characters in a name: shown escaped" \
  eval 'grep -qF "x\\e]0;owned\\a\\e[2J.hdf not found" "$work/runs/control-name.out" &&
        ! grep -q "$(printf "\033")" "$work/runs/control-name.out"'

# The files a run writes are never a device: named as the run's own port (or any other
# device, in any of the forms Windows takes), they are refused with the reason before the
# port is opened, so nothing of them goes down the recorder's line; NUL takes them all.
# The recorder then gets a clean upload as its first and only session.
# (The refused runs come first: the simulator waits for them all.)
sim_open_timeout=240 start_sim "$work/runs/device-names.windows.json" --image "$small" || exit 2
wine_prefix_map_com 5 "$port"
device_names=("--trace COM5" "--log com5.log" "--debug-copy \\\\.\\COM5" "--trace logs\\COM5.txt" "--log CON"
  "--debug-copy LPT1")
i=0
for option in "${device_names[@]}"; do
  # shellcheck disable=SC2086
  in_runs upload --yes --port COM5 $option small.hdf > "$work/runs/device-name-$i.out"
  echo $? > "$work/runs/device-name-$i.windows.code"
  i=$((i + 1))
done
in_runs upload --yes --port COM5 --log NUL --trace NUL.txt small.hdf > "$work/runs/device-nul.out"
echo $? > "$work/runs/device-nul.windows.code"
finish_sim
for i in "${!device_names[@]}"; do
  device=$(printf '%s' "${device_names[$i]#* }" | sed 's/.*\\//; s/[ .].*//' | tr a-z A-Z)
  check "${device_names[$i]}: refused as the device $device, before the port is opened" \
    eval 'code_is device-name-'"$i"' 255 &&
          grep -q "it is the device '"$device"', not a file" "$work/runs/device-name-'"$i"'.out"'
done
check "--log NUL --trace NUL.txt: the upload runs to its end" code_is device-nul 0
check "device names: the recorder's only session is the clean upload" report device-names windows \
  'len(r["sessions"]) == 1 and s["outcome"] == "ok" and s["completed"] and s["image_match"]'

# Names outside the system's code page. The prefix's code page is Western (1252), which
# has no Greek letters; Wine hands the names over from a UTF-8 locale. An image named in
# Greek is found, checked and uploaded unchanged, its debug copy and log written under
# Greek names; a missing one is named as typed, not as question marks.
greek_image="υλικολογισμικό.hdf"
cp "$image" "$work/runs/$greek_image"
in_runs_utf8() { (cd "$work/runs" && LC_ALL=C.UTF-8 wine_prefix_run "$exe" "$@" < /dev/null 2>&1); }
in_runs_utf8 check "$greek_image" > "$work/runs/greek-check.out"
echo $? > "$work/runs/greek-check.windows.code"
in_runs_utf8 check "λείπει.hdf" > "$work/runs/greek-missing.out"
start_sim "$work/runs/greek.windows.json" --image "$image" || exit 2
wine_prefix_map_com 5 "$port"
(cd "$work/runs" && LC_ALL=C.UTF-8 timeout 300 bash -c '. "$1/wine_prefix.sh"; shift; wine_prefix_run "$@"' _ "$here" \
  "$exe" upload --yes --port COM5 --debug-copy "αντίγραφο.kvl" --log "καταγραφή.log" "$greek_image" \
  < /dev/null > "$work/runs/greek.windows.out" 2>&1)
echo $? > "$work/runs/greek.windows.code"
finish_sim
check "Greek image name: checked" eval 'code_is greek-check 0 && grep -q "^Image OK" "$work/runs/greek-check.out"'
check "Greek image name: uploaded unchanged" eval 'code_is greek 0 && report greek windows \
  "s[\"outcome\"] == \"ok\" and s[\"completed\"] and s[\"image_match\"]"'
check "Greek image name: the debug copy and the log under Greek names" \
  eval 'unchanged "$work/runs/αντίγραφο.kvl" && grep -q "υλικολογισμικό.hdf" "$work/runs/καταγραφή.log"'
check "Greek image name: a missing one named as typed" grep -q "λείπει.hdf not found" "$work/runs/greek-missing.out"

if [ "$failures" -gt 0 ]; then
  for out in "$work"/runs/*.out; do
    echo "---- $(basename "$out")"
    tail -n 15 "$out"
  done
fi
exit "$failures"
