#!/usr/bin/env bash
# The bash completion of zandrel-cli, as a shell calls it: commands, each command's
# options as the program's own help states them, values, images and ports.
#   completion_test.sh COMPLETION_FILE ZANDREL_CLI
set -uo pipefail
completion="$1"
cli="$2"
failed=0

# Completes the words as typed so far (the last one being completed).
complete_words() {
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _zandrel_cli
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$@" 2> /dev/null
}

expect() {
  local name="$1" wanted="$2" got="$3"
  if [ "$wanted" != "$got" ]; then
    echo "FAIL $name"
    echo "  wanted: $(echo "$wanted" | tr '\n' ' ')"
    echo "  got:    $(echo "$got" | tr '\n' ' ')"
    failed=1
  else
    echo "ok   $name"
  fi
}

# The options a command's --help lists under "Options:", one per line, sorted.
options_of() {
  "$cli" "$@" --help | sed -n '/^Options:/,/^$/p' | grep -oE '^ +(-[A-Za-z],)?--[a-z-]+' | tr ',' '\n' |
    tr -d ' ' | sort
}

expect "commands" "$(printf '%s\n' cable-test check decode ports upload | sort)" "$(complete_words zandrel-cli '')"
expect "a command from its start" "upload" "$(complete_words zandrel-cli up)"
expect "the program's own options" "$(options_of)" "$(complete_words zandrel-cli - | sort)"
for command in upload cable-test ports decode; do
  expect "$command options match its --help" "$(options_of "$command")" \
    "$(complete_words zandrel-cli "$command" - | sort)"
done
expect "speeds" "$(printf '%s\n' normal slow very-slow)" "$(complete_words zandrel-cli upload --speed '')"
expect "levels" "$(printf '%s\n' 0 1 2 3)" "$(complete_words zandrel-cli upload -d '')"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
touch "$work/new.hdf" "$work/old.HDF" "$work/notes.txt"
mkdir "$work/more"
expect "images and folders" "$(printf '%s\n' "$work/more" "$work/new.hdf" "$work/old.HDF" | sort)" \
  "$(complete_words zandrel-cli upload "$work/")"
touch "$work/port"
expect "a port path outside /dev" "$work/port" "$(complete_words zandrel-cli upload --port "$work/po")"
# Ports: those the program can open now, as "ports --names" gives them (a pty added
# through ZANDREL_EXTRA_PORTS here); never the system console, whichever there is.
usable="$("$cli" ports --names | sort)"
expect "ports as the program lists them" "$usable" \
  "$(complete_words "$cli" upload -p '' | sort)"
for console in $(cat /proc/consoles 2> /dev/null | awk '{print $1}') $(cat /sys/class/tty/console/active 2> /dev/null); do
  for reply in $(complete_words "$cli" upload --port /dev/); do
    [ "$reply" != "/dev/$console" ] || expect "the console $console is not offered" "" "$reply"
  done
done
# A pty that can be opened, added as the user would: offered after -p and --port.
pty_dir="$(mktemp -d)"
python3 -c '
import os, pty, sys, time
master, slave = pty.openpty()
os.symlink(os.ttyname(slave), sys.argv[1])
os.close(slave)
sys.stdout.write("ready\n"); sys.stdout.flush()
time.sleep(30)' "$pty_dir/pvr" > "$pty_dir/ready" &
pty_pid=$!
for _ in $(seq 100); do grep -q ready "$pty_dir/ready" 2> /dev/null && break; sleep 0.05; done
expect "an extra port that can be opened" "$pty_dir/pvr" \
  "$(ZANDREL_EXTRA_PORTS="$pty_dir/pvr" complete_words "$cli" upload -p '' | grep -F "$pty_dir")"
kill "$pty_pid" 2> /dev/null
wait "$pty_pid" 2> /dev/null
rm -rf "$pty_dir"
exit $failed
