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

# The options a command's --help lists, one per line, sorted.
options_of() {
  "$cli" "$@" --help | grep -oE '^ +(-[A-Za-z],)?--[a-z-]+' | tr ',' '\n' | tr -d ' ' | sort
}

expect "commands" "$(printf '%s\n' cable-test check decode ports upload | sort)" "$(complete_words zandrel-cli '')"
expect "a command from its start" "upload" "$(complete_words zandrel-cli up)"
expect "the program's own options" "$(options_of)" "$(complete_words zandrel-cli - | sort)"
for command in upload cable-test; do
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
# Under /dev: only serial devices, whichever there are.
for reply in $(complete_words zandrel-cli upload --port /dev/); do
  case "$reply" in
    /dev/serial/by-id/* | /dev/ttyUSB* | /dev/ttyACM* | /dev/ttyS* | /dev/ttyAMA* | /dev/rfcomm*) ;;
    *) expect "only serial devices under /dev" "" "$reply" ;;
  esac
done
exit $failed
