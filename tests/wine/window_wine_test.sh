#!/usr/bin/env bash
# zandrel.exe, the window, under Wine on a private X server (Xvfb), driven from beside it
# by window_driver.exe with window messages: the reminder shown once, the layout at the
# screen's DPI, the port list from the prefix's COM ports (ptys mapped as COM5 and
# COM12), the Start rule, Cancel ending the program with 0, the usage message before any
# window, a port whose open does not answer and an adapter plugged in while the window
# runs, and a full upload to the Linux build's zandrel-sim mapped as COM5 (byte for
# byte per the simulator's report, the progress bar's maximum and position, the closing
# box answered, the program ending by itself with 0), and an image named in Greek letters
# chosen through the file dialog and uploaded; and an upload that goes on, byte for byte,
# while the title bar is held, the file dialog is open and the system menu is up.
#   tests/wine/window_wine_test.sh [WINDOWS_BUILD [LINUX_BUILD]]
# Defaults: build-windows and build. Prints one line per check; the exit code is the
# number of failed checks. Leaves no process running.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/builds.sh" "$@"
exe="$windows_build/ui/zandrel.exe"
driver="$windows_build/tests/wine/window_driver.exe"
sim="$linux_build/sim/zandrel-sim"
require_built window_wine_test "$exe" "$driver" "$sim"
command -v Xvfb > /dev/null || { echo "window_wine_test: Xvfb is missing (scripts/setup.sh)" >&2; exit 2; }
command -v socat > /dev/null || { echo "window_wine_test: socat is missing (scripts/setup.sh)" >&2; exit 2; }

. "$here/wine_prefix.sh"
. "$here/xvfb_display.sh"
. "$root/tests/support/checks.sh"
work="$windows_build/wine-window"
rm -rf "$work/runs"
mkdir -p "$work/runs"
runs="$work/runs"

pids=()
cleanup() {
  # The Wine server first: it holds the ptys open until it ends.
  wine_prefix_stop
  wine_prefix_unmap_com 5
  wine_prefix_unmap_com 7
  wine_prefix_unmap_com 9
  wine_prefix_unmap_com 12
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
  wait "${pids[@]}" 2> /dev/null
  xvfb_stop
}
trap cleanup EXIT

wine_shim_build "$work/shim.so" || exit 2
wine_prefix_make "$work/prefix" || exit 2
# Windows maps "MS Sans Serif" to its own narrow face, for which the forms were laid out;
# Wine maps it to Liberation Sans, which is wider (Label2 would run out of the window).
# The prefix gets the narrow Liberation face in its place, as the Qt window does.
wine_prefix_run reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
  /v "MS Sans Serif" /d "Liberation Sans Narrow" /f > /dev/null 2>&1

# A display of our own.
xvfb_start 90 140 || { echo "window_wine_test: no Xvfb display" >&2; exit 2; }

# A pty that nothing answers on, mapped as COMn.
map_quiet_port() {
  local n="$1" link="$runs/quiet$1"
  socat "pty,link=$link,raw,echo=0" "pty,link=$link.peer,raw,echo=0" > /dev/null 2>&1 &
  pids+=($!)
  wait_for 5 test -e "$link"
  wine_prefix_map_com "$n" "$link"
}

# The Windows name of a file (the prefix's Z: is the root).
windows_path() { echo "Z:${1//\//\\}"; }

# run NAME "ZANDREL ARGUMENTS" DRIVER STEPS...: zandrel.exe started in the runs folder,
# the driver's steps, then the program's end (at most 30 s after the steps). Leaves
# $runs/NAME.{driver,code}.
run() {
  local name="$1" args="$2"
  shift 2
  (cd "$runs" && exec bash -c '. "$1/wine_prefix.sh"; shift; wine_prefix_run "$@"' _ "$here" "$exe" $args \
    < /dev/null > "$runs/$name.out" 2>&1) &
  local zandrel=$!
  timeout 600 bash -c '. "$1/wine_prefix.sh"; shift; wine_prefix_run "$@"' _ "$here" "$driver" "$@" \
    < /dev/null > "$runs/$name.driver" 2>&1
  echo $? > "$runs/$name.driver.code"
  wait_for 30 has_ended "$zandrel"
  if kill -0 "$zandrel" 2> /dev/null; then
    echo "still running after the steps" >> "$runs/$name.driver"
    wine_prefix_stop
  fi
  wait "$zandrel"
  echo $? > "$runs/$name.code"
  sed 's/^/      /' "$runs/$name.driver"
}
driver_passed() { [ "$(cat "$runs/$1.driver.code")" = 0 ]; }
code_is() { [ "$(cat "$runs/$1.code")" = "$2" ]; }

image="$runs/fw.hdf"
"$sim" --content-size 20000 --seed 7 --write-image "$image" --write-only > /dev/null || exit 2
image_w="$(windows_path "$image")"

# No port: choosing a file leaves "Start update" disabled; Cancel ends with 0.
run noport "" reminder "ports=" start=0 "file=$image_w" start=0 click=CancelButton gone=10
check "no port: the list is empty, a file leaves Start disabled" driver_passed noport
check "no port: Cancel ends the program with 0" code_is noport 0

# Two ports: the layout, the list in Windows names, the Start rule, typed text, a rescan.
map_quiet_port 5
map_quiet_port 12
run rule "" reminder geometry "caption=Label1=Zandrel Version 1.0.1  Windows 18-06-10" \
  "ports=COM5,\\\\.\\COM12" start=0 pick=1 start=0 "file=$image_w" start=1 type=7 selected=-1 start=0 \
  pick=1 start=1 click=RescanSerialButton selected=0 start=1 nobox=1 click=CancelButton gone=10
check "two ports: layout, port list, Start rule, rescan, reminder once" driver_passed rule
check "two ports: Cancel ends the program with 0" code_is rule 0

# A device that comes or goes: Windows tells every window (WM_DEVICECHANGE), and the list
# is made again by itself, without a click on Rescan. Here COM12 is taken by another
# program (its guard held by the driver), then given back.
run devchange "" reminder "ports=COM5,\\\\.\\COM12" hold=COM12 devchange "ports=COM5" release devchange \
  "ports=COM5,\\\\.\\COM12" click=CancelButton gone=10
check "a device change: the port list is made again by itself" driver_passed devchange

# The held look-up holds a lock that every other file look-up of the program's process
# waits for too, so the other ports' opens in the same scan can miss their bound when the
# scan's threads do not all start before it (seen on two cores: COM5 left out as well).
# Run only where the threads start side by side.
if [ "$(nproc)" -ge 4 ]; then
  # A port whose driver does not answer the open (COM9: the shim holds Wine's look-up of its
  # link 60 s): the list is made beside the window's thread, which answers a message sent
  # right after a click on Rescan while the scan still waits for that open; the scan gives
  # it up after its bound. Then an adapter plugged in meanwhile (COM7: its link and its
  # entry among the system's serial devices made while the window runs, as Windows makes
  # them) shows after the device change, without a click.
  hung_port="$runs/hung-port"
  : > "$hung_port"
  wine_prefix_map_com 9 "$hung_port"
  rm -f "$runs/want-com7" "$runs/com7-ready"
  (
    wait_for 120 test -e "$runs/want-com7" || exit 0
    socat "pty,link=$runs/quiet7,raw,echo=0" "pty,link=$runs/quiet7.peer,raw,echo=0" > /dev/null 2>&1 &
    echo $! > "$runs/quiet7.pid"
    wait_for 5 test -e "$runs/quiet7"
    ln -sfn "$(readlink -f "$runs/quiet7")" "$WINEPREFIX/dosdevices/com7"
    "$WINELOADER" reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\Serial6' /d COM7 /f \
      > /dev/null 2>&1 < /dev/null
    touch "$runs/com7-ready"
  ) &
  pids+=($!)
  ZANDREL_SHIM_HUNG_PATH="$WINEPREFIX/dosdevices/com9" run hungport "" reminder "ports=COM5,\\\\.\\COM12" hold=COM5 \
    "liverescan=COM5,\\\\.\\COM12" "ports=\\\\.\\COM12" release "touch=$(windows_path "$runs/want-com7")" \
    "awaitfile=$(windows_path "$runs/com7-ready")" devchange "ports=COM5,COM7,\\\\.\\COM12" click=CancelButton gone=10
  [ -f "$runs/quiet7.pid" ] && pids+=("$(cat "$runs/quiet7.pid")")
  check "a port whose open hangs: the window answers while the scan runs, the scan gives it up" driver_passed hungport
  check "a port whose open hangs: Cancel ends the program with 0" code_is hungport 0
  wine_prefix_unmap_com 7
else
  echo "skip  a port whose open hangs: $(nproc) cores (needs 4, see above)"
fi
wine_prefix_unmap_com 9

# The keyboard: Tab and Shift+Tab go through every control that takes the focus, in the
# window's order, the log included and left again ("Start update" is disabled).
tab_order="CancelButton,SerialPortComboBox,Memo,DebugCheckBox,NormalRadioButton,CableTestButton,RescanSerialButton"
run tabs "" reminder focus=HdfFileButton "tabs=$tab_order,ProgressBar,HdfFileButton" \
  "backtabs=ProgressBar,$(echo "$tab_order" | tr ',' '\n' | tac | paste -sd,),HdfFileButton" click=CancelButton gone=10
check "the keyboard: Tab and Shift+Tab reach every control, in order" driver_passed tabs

# The same layout on a screen of 144 dpi (the prefix's resolution, read at start-up).
screen_dpi() {
  wine_prefix_run reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f > /dev/null 2>&1
  wine_prefix_stop
}
screen_dpi 144
run dpi144 "" reminder geometry click=CancelButton gone=10
screen_dpi 96
check "144 dpi: every control at its scaled place and size" driver_passed dpi144
grep -q "(144 dpi)" "$runs/dpi144.driver" || check "144 dpi: the window saw 144 dpi" false

# An unknown option: the usage message before any window shows, then 0.
run usage "-x" hidden "box=zandrel|useage: [-d [0..3]]|ok" gone=10
check "-x: the usage message, no window" driver_passed usage
check "-x: ends with 0" code_is usage 0
wine_prefix_unmap_com 5
wine_prefix_unmap_com 12

# A full upload to the simulated recorder on COM5.
report="$runs/upload.json"
rm -f "$runs/pvr"
"$sim" --image "$image" --link "$runs/pvr" --report "$report" --open-timeout 120 --leave-timeout 10 \
  > /dev/null 2> "$runs/sim.err" &
sim_pid=$!
pids+=("$sim_pid")
wait_for 10 test -e "$runs/pvr"
wine_prefix_map_com 5 "$runs/pvr"
run upload "" reminder "ports=COM5" "file=$image_w" start=1 click=StartButton \
  "await=Information|Data transfer finished." progress=5,5 "log=Finished transfering data." \
  "box=Information|Data transfer finished.|ok" gone=30
wait_for 20 has_ended "$sim_pid"
check "upload: the window went through it" driver_passed upload
check "upload: the program ends by itself with 0" code_is upload 0
check "upload: the recorder received the image unchanged" python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
s = r["sessions"][-1]
sys.exit(0 if s["outcome"] == "ok" and s["completed"] and s["image_match"] and s["first_difference"] == -1 else 1)
' "$report"

# start_sim NAME OPTIONS...: zandrel-sim on a pty mapped as COM5, its report in NAME.json.
start_sim() {
  local name="$1"
  shift
  rm -f "$runs/pvr"
  "$sim" "$@" --link "$runs/pvr" --report "$runs/$name.json" --open-timeout 120 --leave-timeout 10 \
    > /dev/null 2> "$runs/$name.sim.err" &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 10 test -e "$runs/pvr"
  wine_prefix_map_com 5 "$runs/pvr"
}
finish_sim() {
  wait_for 20 has_ended "$sim_pid"
  kill "$sim_pid" 2> /dev/null
  wine_prefix_unmap_com 5
}

# "Cable test" through the loop-back plug: the question answered OK, the test passes.
start_sim cable --loopback
run cable "" reminder click=CableTestButton "box=Information|connect together pins 2 and 3|ok+help" \
  "box=Information|The serial port and cable appear to be working.|ok" click=CancelButton gone=10
finish_sim
check "cable test: passes through the window" driver_passed cable
check "cable test: Cancel afterwards ends with 0" code_is cable 0

# Diagnostics, from "Debug mode" or from "-d 1": the upload logs its diagnostic lines and
# the window stays after the closing box (only level 0 closes it); Cancel then ends it.
small="$runs/small.hdf"
"$sim" --content-size 300 --seed 7 --write-image "$small" --write-only > /dev/null || exit 2
start_sim debugbox --image "$small"
run debugbox "" reminder "file=$(windows_path "$small")" click=DebugCheckBox click=StartButton \
  "box=Information|Data transfer finished.|ok" "log=BlockSize1 = " shown nobox=1 click=CancelButton gone=10
finish_sim
check "Debug mode: diagnostics, and the window stays after the upload" driver_passed debugbox
check "Debug mode: Cancel afterwards ends with 0" code_is debugbox 0
start_sim level1 --image "$small"
run level1 "-d 1" reminder "file=$(windows_path "$small")" click=StartButton \
  "box=Information|Data transfer finished.|ok" "log=BlockSize1 = " shown click=CancelButton gone=10
finish_sim
check "-d 1: diagnostics, and the window stays after the upload" driver_passed level1

# The recorder falls silent after the first chunk: the error box names the location, and
# once it is answered the program ends with that location as its exit code.
start_sim silent --image "$small" --silent-at chunk1
run silent "" reminder "file=$(windows_path "$small")" click=StartButton "box=Error|Error location |ok" gone=30
finish_sim
location="$(grep -o 'Error location [0-9]*' "$runs/silent.driver" | head -1 | tr -dc 0-9)"
check "silence after a chunk: the error box answered" driver_passed silent
check "silence after a chunk: the exit code is the location named ($location)" code_is silent "${location:-none}"

# An image named in Greek, outside the prefix's code page (Western, 1252; Wine hands the
# names over from a UTF-8 locale): chosen in the file dialog, shown by its name, uploaded
# unchanged.
greek="$runs/υλικολογισμικό.hdf"
cp "$small" "$greek"
start_sim greek --image "$small"
LC_ALL=C.UTF-8 run greek "" reminder "ports=COM5" "file=$(windows_path "$greek")" start=1 click=StartButton \
  "box=Information|Data transfer finished.|ok" gone=30
finish_sim
check "Greek image name: chosen, shown and uploaded through the window" driver_passed greek
check "Greek image name: the program ends by itself with 0" code_is greek 0
check "Greek image name: the recorder received the image unchanged" python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))["sessions"][-1]
sys.exit(0 if s["outcome"] == "ok" and s["completed"] and s["image_match"] else 1)
' "$runs/greek.json"

# The window's modal loops during an upload, each longer than the recorder waits for an
# answer: the title bar held 15 s, the file dialog open 15 s, the system menu open 12 s.
# The exchange runs on its own thread meanwhile; the upload (about a minute on a line of
# 115200 baud) ends byte for byte.
large="$runs/large.hdf"
"$sim" --content-size 700000 --seed 9 --write-image "$large" --write-only > /dev/null || exit 2
start_sim modal --image "$large" --baud 115200
run modal "" reminder "file=$(windows_path "$large")" click=StartButton nobox=3 "log=Communication with 9200 established." \
  drag=15 dialog=15 sysmenu=12 "box=Information|Data transfer finished.|ok" gone=30
finish_sim
check "modal loops during an upload: title bar, file dialog, system menu" driver_passed modal
check "modal loops during an upload: the program ends by itself with 0" code_is modal 0
check "modal loops during an upload: the recorder received the image unchanged" python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))["sessions"][-1]
sys.exit(0 if s["outcome"] == "ok" and s["completed"] and s["image_match"] else 1)
' "$runs/modal.json"

if [ "$failures" -gt 0 ]; then
  for out in "$runs"/*.out "$runs/sim.err"; do
    [ -s "$out" ] && { echo "---- $(basename "$out")"; tail -n 15 "$out"; }
  done
fi
exit "$failures"
