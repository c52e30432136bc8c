# An X server of the script's own for the window's tests in X. Source this file (bash)
# after tests/support/checks.sh.
#   xvfb_own WORK   starts Xvfb (1280x1024, 24 bits, no TCP) on a display number it
#                   picks itself, its output in WORK/xvfb.out, and adds its process to
#                   the script's array pids (the script ends it with the others). Once
#                   it accepts clients: exports DISPLAY and unsets WAYLAND_DISPLAY and
#                   QT_QPA_PLATFORM, so that Qt opens the window there. Returns 1 when
#                   it has not started within 10 s.

xvfb_own() {
  local work="$1"
  # Xvfb writes its display number to descriptor 5 once it accepts clients.
  exec 5> "$work/display"
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.out" 2>&1 &
  pids+=($!)
  exec 5>&-
  wait_for 10 test -s "$work/display" || return 1
  export DISPLAY=":$(cat "$work/display")"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
}
