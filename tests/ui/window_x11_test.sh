#!/usr/bin/env bash
# The window in a real X server (Xvfb, no window manager), driven with xdotool as a user
# drives it: real pointer and keys, real focus, popups and modal loops. zandrel-sim plays
# the recorder on a pty that ZANDREL_EXTRA_PORTS adds to the port list. The user answers
# the power-off reminder, chooses the port from the list, chooses the image by typing its
# name without extension into the file dialog (the image is FIRMWARE.HDF) and Return,
# clicks "Start update" at once, and answers the closing box. The recorder must have
# received the image unchanged, and the program must end by itself with exit code 0.
# With --modal-during-upload SECONDS the image is larger, and once the upload runs the
# user opens the file dialog again and leaves it open that long (longer than the
# recorder waits for an answer) before cancelling it, then the log's context menu, as
# long: the upload must go on meanwhile.
#   window_x11_test.sh ZANDREL ZANDREL_SIM [--modal-during-upload SECONDS]
set -euo pipefail
zandrel=$1
sim=$2
dialog_seconds=0
content_size=20000
line=()
if [ "${3:-}" = "--modal-during-upload" ]; then
  dialog_seconds=$4
  content_size=500000 # about 45 s on a line of 115200 baud
  line=(--baud 115200)
fi

. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb.sh"
make_work
fail() {
  echo "FAIL: $*" >&2
  for f in zandrel.out sim.out report.json; do
    [ -s "$work/$f" ] && { echo "--- $f" >&2; cat "$work/$f" >&2; }
  done
  exit 1
}

xvfb_own "$work" || fail "Xvfb did not start"

"$sim" "${line[@]}" --content-size "$content_size" --write-image "$work/FIRMWARE.HDF" --link "$work/recorder" \
  --report "$work/report.json" >"$work/sim.out" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_for 10 test -e "$work/recorder" || fail "the simulator made no port"

ZANDREL_EXTRA_PORTS="$work/recorder" "$zandrel" >"$work/zandrel.out" 2>&1 &
zandrel_pid=$!
pids+=("$zandrel_pid")

# The newest visible window whose title matches $1 (a regular expression).
window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -1; }
has_window() { [ -n "$(window "$1")" ]; }
no_window() { [ -z "$(window "$1")" ]; }
# The newest visible window other than the main one (the file dialog has no fixed title).
other_window() { xdotool search --onlyvisible --name '.' 2>/dev/null | grep -vx "$main" | tail -1; }
has_other_window() { [ -n "$(other_window)" ]; }
no_other_window() { [ -z "$(other_window)" ]; }
# Clicks at x, y of window $1 (client coordinates).
click() {
  xdotool mousemove --window "$1" "$2" "$3"
  sleep 0.2
  xdotool click 1
  sleep 0.3
}
# Presses keys in window $1, once it has the keyboard focus.
keys_to() {
  local w=$1
  shift
  xdotool windowfocus --sync "$w" 2>/dev/null || xdotool windowfocus "$w"
  sleep 0.2
  xdotool key --delay 50 "$@"
}

main_title='^Zandrel - Update the Software'
wait_for 20 has_window "$main_title" || fail "no main window"
main=$(window "$main_title")

# The power-off reminder comes over the fresh window.
wait_for 20 has_window '^Information$' || fail "no power-off reminder"
keys_to "$(window '^Information$')" Return
wait_for 10 no_window '^Information$' || fail "the reminder stayed"

# The layout is in 96 dpi pixels: the port box at 135, 135 (115 by 19), its arrow at the
# right end; "Select Hdf File" at 21, 213 and "Start update" at 21, 249 (136 by 22).
# The recorder's port is the last entry: open the list, End, Return.
click "$main" 243 144
xdotool key --delay 100 End Return
sleep 0.3

# The file dialog: the name typed without extension, accepted with Return while the
# completion popup is up.
click "$main" 89 224
wait_for 20 has_other_window || fail "no file dialog"
dialog=$(other_window)
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
sleep 0.3
xdotool type --delay 30 "$work/FIRMWARE"
sleep 0.5
xdotool key Return
wait_for 10 no_other_window || fail "the file dialog stayed"

# At once: the next click must start the upload.
click "$main" 89 260

if [ "$dialog_seconds" -gt 0 ]; then
  # The recorder answers at once; then the dialog, left open.
  sleep 2
  wait_for 10 no_window '^Turn on$' || fail "the upload did not start"
  click "$main" 89 224
  wait_for 20 has_other_window || fail "no file dialog during the upload"
  dialog=$(other_window)
  sleep "$dialog_seconds"
  xdotool search --onlyvisible --name '.' 2>/dev/null | grep -qx "$dialog" || fail "the file dialog went by itself"
  has_window '^Information$' && fail "the upload ended while the dialog was open"
  keys_to "$dialog" Escape
  wait_for 10 no_other_window || fail "the file dialog stayed"

  # The log's context menu (at 96 dpi the log is at 21, 284, 342 by 72).
  xdotool mousemove --window "$main" 190 320
  sleep 0.2
  xdotool click 3
  # A menu has no title: it is the program's visible window besides the main one.
  popup() { xdotool search --onlyvisible --class zandrel 2>/dev/null | grep -vx "$main" | tail -1; }
  has_popup() { [ -n "$(popup)" ]; }
  no_popup() { [ -z "$(popup)" ]; }
  wait_for 10 has_popup || fail "no context menu on the log"
  menu=$(popup)
  sleep "$dialog_seconds"
  xdotool search --onlyvisible --class zandrel 2>/dev/null | grep -qx "$menu" || fail "the context menu went by itself"
  has_window '^Information$' && fail "the upload ended while the context menu was open"
  xdotool key Escape
  wait_for 10 no_popup || fail "the context menu stayed"
fi

# The closing box ("Data transfer finished."), then the window closes itself.
wait_for 120 has_window '^Information$' || fail "no closing box (the upload did not run to its end)"
keys_to "$(window '^Information$')" Return

wait_for 30 has_ended "$zandrel_pid" || fail "zandrel did not end"
code=0
wait "$zandrel_pid" || code=$?
[ "$code" -eq 0 ] || fail "zandrel ended with exit code $code"
wait_for 30 test -s "$work/report.json" || fail "no report"
wait "$sim_pid" || fail "the simulator's verdict is not ok"
grep -q '"image_match": *true' "$work/report.json" || fail "the recorder got a different image"
if [ "$dialog_seconds" -gt 0 ]; then
  echo "ok: image uploaded through the window with the file dialog, then the log's menu, open ${dialog_seconds} s each, exit code 0"
else
  echo "ok: image uploaded through the window, exit code 0"
fi
