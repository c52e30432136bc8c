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

# sim_and_cli NAME SIM_OPTIONS... -- CLI_COMMAND CLI_OPTIONS...: one run, its trace kept.
sim_and_cli() {
  local name=$1 sim_args=() cli_args=()
  shift
  while [ "$1" != -- ]; do sim_args+=("$1"); shift; done
  shift
  cli_args=("$@")
  rm -f port
  "$sim" --link ./port --report /dev/null --open-timeout 20 --leave-timeout 5 "${sim_args[@]}" >/dev/null 2>&1 &
  local sim_pid=$!
  for _ in $(seq 100); do [ -e port ] && break; sleep 0.05; done
  "$cli" "${cli_args[0]}" --yes -q --port ./port --trace "$out/$name.trace" "${cli_args[@]:1}" >/dev/null 2>&1
  wait "$sim_pid"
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

# Cut off: the program killed mid-upload on a line of real speed.
rm -f port
"$sim" --link ./port --report /dev/null --image image.hdf --baud 115200 --leave-timeout 5 >/dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -e port ] && break; sleep 0.05; done
"$cli" upload --yes -q --port ./port --trace "$out/killed.trace" image.hdf >/dev/null 2>&1 &
cli_pid=$!
sleep 0.35
kill -KILL "$cli_pid"
wait "$cli_pid" "$sim_pid"

# The far end gone: the simulator killed mid-upload.
rm -f port
"$sim" --link ./port --report /dev/null --image image.hdf --baud 115200 >/dev/null 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -e port ] && break; sleep 0.05; done
"$cli" upload --yes -q --port ./port --trace "$out/far_end_gone.trace" image.hdf >/dev/null 2>&1 &
cli_pid=$!
sleep 0.35
kill -KILL "$sim_pid"
wait "$cli_pid" "$sim_pid"
ls -l "$out"
