# What the test scripts share. Source this file (bash).
#   check NAME COMMAND...     runs the command: prints "ok    NAME" when it succeeds, else
#                             "FAIL  NAME" and counts it in $failures (set to 0 here, once).
#                             A condition that needs the shell's own syntax (!, &&, |, <<<)
#                             goes through eval: check NAME eval 'CONDITION'.
#   wait_for SECONDS COMMAND...
#                             runs the command (its output discarded) every 50 ms until it
#                             succeeds (0) or SECONDS (whole seconds) have gone by (1).
#   has_ended PID             true once the process is gone.

failures=${failures:-0}

check() {
  local name="$1"
  shift
  if "$@"; then
    echo "ok    $name"
  else
    echo "FAIL  $name"
    failures=$((failures + 1))
  fi
  return 0
}

wait_for() {
  local limit="$1"
  shift
  # Microseconds since the epoch, whatever the locale's decimal point.
  local now="${EPOCHREALTIME//[!0-9]/}"
  local deadline=$((now + limit * 1000000))
  while :; do
    "$@" > /dev/null 2>&1 && return 0
    now="${EPOCHREALTIME//[!0-9]/}"
    [ "$now" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}

has_ended() { ! kill -0 "$1" 2> /dev/null; }
