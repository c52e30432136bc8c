# A private X server for the window's runs under Wine. Source this file (bash).
#   xvfb_start FIRST LAST   starts Xvfb (1024x768, 24 bits) on the first free display
#                           number from FIRST to LAST and exports DISPLAY; sets XVFB_PID.
#                           Returns 1 when none could be started.
#   xvfb_stop               ends it.

. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

xvfb_start() {
  local n
  XVFB_PID=""
  for n in $(seq "$1" "$2"); do
    { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; } && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp > /dev/null 2>&1 &
    XVFB_PID=$!
    if wait_for 5 test -e "/tmp/.X11-unix/X$n" && kill -0 "$XVFB_PID" 2> /dev/null; then
      export DISPLAY=":$n"
      return 0
    fi
    XVFB_PID=""
  done
  return 1
}

xvfb_stop() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2> /dev/null
    wait "$XVFB_PID" 2> /dev/null
    XVFB_PID=""
  fi
}
