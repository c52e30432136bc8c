# What the window's scripts in an X server of their own share. Source this file (bash)
# after tests/support/checks.sh.
#   make_work       makes the script's scratch folder (work, from mktemp -d) and its list
#                   of background processes (pids, empty), and sets the EXIT trap that
#                   ends every process in pids, waits for them and removes the folder.
#   xvfb_own WORK   starts Xvfb (1280x1024, 24 bits, no TCP) on a display number it
#                   picks itself, its output in WORK/xvfb.out, and adds its process to
#                   pids. Once it accepts clients: exports DISPLAY and unsets
#                   WAYLAND_DISPLAY and QT_QPA_PLATFORM, so that Qt opens the window
#                   there. Returns 1 when it has not started within 10 s.

make_work() {
  work=$(mktemp -d)
  pids=()
  trap work_cleanup EXIT
}

work_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}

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
