#!/usr/bin/env bash
# The window as a new user meets it, in a real X server (Xvfb) driven with xdotool:
# without a display it says so and names zandrel-cli (exit code 1); "zandrel --help" on a
# terminal prints the usage there as well as in its box; Return presses the focused
# button; the narrow port box shows a long port name whole in its tooltip and drops down
# a list as wide as that name.
#   window_keys_x11_test.sh ZANDREL ZANDREL_SIM
set -uo pipefail
zandrel=$1
sim=$2

. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../support/xvfb.sh"
make_work

# ---- No display ---------------------------------------------------------------------
no_display() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@"; }
code=0
no_display "$zandrel" > "$work/none.out" 2>&1 || code=$?
check "no display: exit code 1" test "$code" -eq 1
check "no display: says so and names zandrel-cli" \
  grep -q "^zandrel: there is no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set)\. zandrel-cli does the same work without a window" "$work/none.out"
code=0
env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:987 "$zandrel" > "$work/gone.out" 2>&1 || code=$?
check "a display that cannot be reached: exit code 1, not an abort" test "$code" -eq 1
check "a display that cannot be reached: says so" grep -q "^zandrel: there is no display" "$work/gone.out"
check "a display that cannot be reached: no advice to reinstall" eval '! grep -q Reinstalling "$work/gone.out"'
code=0
no_display "$zandrel" --help > "$work/help-none.out" 2>&1 || code=$?
check "--help without a display: the usage, exit code 0" \
  eval '[ $code -eq 0 ] && grep -qx "useage: \[-d \[0..3\]\]" "$work/help-none.out"'

# ---- In an X server -----------------------------------------------------------------
xvfb_own "$work" || {
  echo "FAIL  Xvfb did not start"
  exit 1
}

window() { xdotool search --onlyvisible --name "$1" 2> /dev/null | tail -1; }
has_window() { [ -n "$(window "$1")" ]; }
no_window() { [ -z "$(window "$1")" ]; }
# The visible windows of the program, one id a line.
visible() { xdotool search --onlyvisible --pid "$1" 2> /dev/null | sort; }
# A visible window of the program that was not there before ($2: the ids before).
new_window() { comm -13 <(echo "$2") <(visible "$1") | tail -1; }
has_new_window() { [ -n "$(new_window "$1" "$2")" ]; }
width_of() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p'; }
keys_to() {
  local w=$1
  shift
  xdotool windowfocus --sync "$w" 2> /dev/null || xdotool windowfocus "$w"
  sleep 0.2
  xdotool key --delay 50 "$@"
}

# "zandrel --help" on a terminal: the usage on the terminal, and its box.
script -qec "$zandrel --help" /dev/null > "$work/help.out" 2>&1 &
help_pid=$!
pids+=("$help_pid")
wait_for 20 grep -q "useage:" "$work/help.out"
check "--help on a terminal: the usage there" grep -q "^useage: \[-d \[0..3\]\]" "$work/help.out"
check "--help on a terminal: the version below it" grep -q "^Version 1.0.1  Windows 18-06-10" "$work/help.out"
wait_for 20 has_window '.' && sleep 0.5
box=$(xdotool search --onlyvisible --name '.' 2> /dev/null | tail -1)
[ -n "$box" ] && keys_to "$box" Return
wait_for 20 has_ended "$help_pid"
check "--help: ends once the box is answered" has_ended "$help_pid"

# A port with a long stable name, as /dev/serial/by-id gives them.
long_name="$work/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
mkdir -p "$work/serial/by-id"
"$sim" --content-size 20000 --write-image "$work/fw.hdf" --link "$long_name" --report "$work/report.json" \
  > "$work/sim.out" 2>&1 &
pids+=($!)
wait_for 10 test -e "$long_name" || echo "FAIL  the simulator made no port"

ZANDREL_EXTRA_PORTS="$long_name" "$zandrel" > "$work/zandrel.out" 2>&1 &
zandrel_pid=$!
pids+=("$zandrel_pid")
main_title='^Zandrel - Update the Software'
wait_for 20 has_window "$main_title" || echo "FAIL  no main window"
main=$(window "$main_title")
wait_for 20 has_window '^Information$' || echo "FAIL  no power-off reminder"
keys_to "$(window '^Information$')" Return
wait_for 10 no_window '^Information$'
sleep 0.5

# Return on the focused button presses it: the first in the tab order is "Select Hdf
# File", whose file dialog comes up.
before=$(visible "$zandrel_pid")
keys_to "$main" Return
wait_for 10 has_new_window "$zandrel_pid" "$before"
check "Return presses the focused button (the file dialog opens)" has_new_window "$zandrel_pid" "$before"
dialog=$(new_window "$zandrel_pid" "$before")
[ -n "$dialog" ] && keys_to "$dialog" Escape
wait_for 10 eval '[ "$(visible "$zandrel_pid")" = "$before" ]'

# The port box (135, 135 and 115 by 19 at 96 dpi) shows the start of the name; resting
# the pointer on it brings up a tooltip as wide as the whole name, far wider than the box.
# (Qt shows tooltips in the active window: the main one has the focus again.)
xdotool windowfocus --sync "$main" 2> /dev/null || xdotool windowfocus "$main"
sleep 0.3
before=$(visible "$zandrel_pid")
xdotool mousemove --window "$main" 170 144
sleep 0.2
xdotool mousemove --window "$main" 172 145
wait_for 10 has_new_window "$zandrel_pid" "$before"
tip=$(new_window "$zandrel_pid" "$before")
check "the port box has a tooltip" test -n "$tip"
check "the tooltip holds the whole name (wider than 300 pixels)" eval '[ -n "$tip" ] && [ "$(width_of "$tip")" -gt 300 ]'
xdotool mousemove --window "$main" 20 500
sleep 0.5

# Its list drops down as wide as the name, not as the box.
before=$(visible "$zandrel_pid")
xdotool mousemove --window "$main" 243 144
sleep 0.2
xdotool click 1
wait_for 10 has_new_window "$zandrel_pid" "$before"
list=$(new_window "$zandrel_pid" "$before")
check "the port list drops down" test -n "$list"
check "the port list is as wide as its longest name (wider than 300 pixels)" \
  eval '[ -n "$list" ] && [ "$(width_of "$list")" -gt 300 ]'
xdotool key Escape

kill "$zandrel_pid" 2> /dev/null
[ "$failures" -eq 0 ] || exit 1
