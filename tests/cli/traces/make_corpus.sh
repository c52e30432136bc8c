#!/bin/bash
# Makes the fuzz run's corpus (corpus/*.trace) from real runs of the built zandrel-cli
# against the built zandrel-sim: good and failed uploads, a run cut off by SIGKILL, a far
# end that went away, cable tests, and names beyond ASCII (Greek in UTF-8, Latin-1).
#   tests/cli/traces/make_corpus.sh BUILD_DIR
set -u
build=$(realpath "${1:?usage: make_corpus.sh BUILD_DIR}")
here=$(dirname "$(realpath "$0")")
out=$here/corpus
cli=$build/cli/zandrel-cli
sim=$build/sim/zandrel-sim
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
"$sim" --content-size 5000 --seed 7 --write-image image.hdf --write-only
cp image.hdf "$(printf 'caf\xe9.hdf')"
cp image.hdf 'εικόνα.hdf'

# start_sim SIM_OPTIONS...: the simulator on ./port in the background (sim_pid), once
# the port is there.
start_sim() {
  rm -f port
  "$sim" --link ./port --report /dev/null "$@" >/dev/null 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do [ -e port ] && break; sleep 0.05; done
}

# sim_and_cli NAME SIM_OPTIONS... -- CLI_COMMAND CLI_OPTIONS...: one run, its trace kept.
sim_and_cli() {
  local name=$1 sim_args=() cli_args=()
  shift
  while [ "$1" != -- ]; do sim_args+=("$1"); shift; done
  shift
  cli_args=("$@")
  start_sim --open-timeout 20 --leave-timeout 5 "${sim_args[@]}"
  "$cli" "${cli_args[0]}" --yes -q --port ./port --trace "$out/$name.trace" "${cli_args[@]:1}" >/dev/null 2>&1
  wait "$sim_pid"
}

# cut_off NAME KILLED SIM_OPTIONS...: an upload on a line of real speed, with KILLED (cli
# or sim) killed by SIGKILL in the middle of it; its trace kept.
cut_off() {
  local name=$1 killed=$2
  shift 2
  start_sim --image image.hdf --baud 115200 "$@"
  "$cli" upload --yes -q --port ./port --trace "$out/$name.trace" image.hdf >/dev/null 2>&1 &
  local cli_pid=$!
  sleep 0.35
  if [ "$killed" = cli ]; then kill -KILL "$cli_pid"; else kill -KILL "$sim_pid"; fi
  wait "$cli_pid" "$sim_pid"
}

sim_and_cli good_resent --image image.hdf --refuse-chunk 3 -- upload image.hdf
sim_and_cli wrong_byte --image image.hdf --wrong-byte block2.req.len_lo=0x41 -- upload image.hdf
sim_and_cli silent --image image.hdf --silent-at chunk33 -- upload image.hdf
sim_and_cli extra_byte --image image.hdf --extra-byte chunk5=0x15 -- upload image.hdf
sim_and_cli refused_twice --image image.hdf --refuse-chunk 1:2 -- upload image.hdf
sim_and_cli latin1_name --image image.hdf -- upload "$(printf 'caf\xe9.hdf')"
sim_and_cli greek_name --image image.hdf -- upload 'εικόνα.hdf'
sim_and_cli cable_good --loopback -- cable-test
sim_and_cli cable_dropped --loopback --drop-byte 9 -- cable-test
sim_and_cli cable_corrupt --loopback --corrupt-byte 200 -- cable-test

# Cut off: the program killed mid-upload.
cut_off killed cli --leave-timeout 5
# The far end gone: the simulator killed mid-upload.
cut_off far_end_gone sim
ls -l "$out"
