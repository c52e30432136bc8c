#!/bin/busybox sh
# /init of the driver tests' guest (busybox sh). Loads the USB modules, then takes one
# command a line from the console and answers on the console with lines that begin
# with "@@", ending each command with "@@end COMMAND EXIT-CODE". The harness on the host
# (driver_test.py) sends the commands and reads the answers; everything else on the
# console is the kernel's or the shell's and is only logged.
#   wait-port NAME         wait up to 60 s for /dev/NAME (a USB adapter enumerates late)
#   ports                  zandrel-cli ports, as JSON and as text
#   state NAME             what the driver says of the port now
#   held NAME              the same while a plain opening holds the port (DTR and RTS
#                          up), to show what the checks of a run would see
#   run NAME ARGS...       zandrel-cli ARGS with the port's state before, sampled during
#                          and after the run
#   looks NAME             while a run holds the port (DTR and RTS low), the port list and
#                          a refused second run look at it; the port's state then
#   killed NAME            a run killed (SIGKILL) while it holds the port, then the next
#                          run; the port's state before, during, after each
#   dmesg                  the kernel's log
#   poweroff               ends the guest
export PATH=/bin
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# Kernel messages stay in the log (the "dmesg" command), off the console, where they
# would cut into the answers.
dmesg -n 1
stty -echo 2> /dev/null

for module in $(cat /modules/order); do
  insmod "/modules/$module.ko" || echo "@@error insmod $module failed"
done

# What the driver of port NAME says of it, on one line.
port_state() {
  case "$1" in
    ttyS*)
      echo "flags=$(cat "/sys/class/tty/$1/flags" 2> /dev/null)" \
        "proc=$(grep "^${1#ttyS}:" /proc/tty/driver/serial | tr ' ' ',')"
      ;;
    ttyUSB*)
      latency=$(cat "/sys/class/tty/$1/device/latency_timer" 2> /dev/null || echo gone)
      echo "latency=$latency"
      ;;
  esac
}

# The port's state with the guest's uptime, every tenth of a second until killed.
sample() {
  while :; do
    read -r uptime idle < /proc/uptime
    echo "$uptime $(port_state "$1")"
    usleep 100000
  done
}

# The driver's byte counters: from /proc for a UART (no opening needed), through
# TIOCGICOUNT for a USB adapter (an opening, so never while the program has the port).
counters() {
  case "$1" in
    ttyS*)
      line=$(grep "^${1#ttyS}:" /proc/tty/driver/serial)
      tx=${line#* tx:}
      rx=${line#* rx:}
      echo "tx=${tx%% *} rx=${rx%% *}"
      ;;
    ttyUSB*) serial-counters "/dev/$1" 2>&1 ;;
  esac
}

run() {
  local name="$1" sampler code line p
  shift
  echo "@@before $(port_state "$name") $(counters "$name")"
  sample "$name" > /tmp/samples 2>&1 < /dev/null &
  sampler=$!
  # The program's lines as they come (the harness waits for "turn on"); a pipe, so that
  # it writes plain lines. A run that outlives its bound is ended; its code is then 124.
  # upload and cable-test keep a trace of every byte, handed back after the run.
  rm -f /tmp/run.trace
  case "$1" in
    upload | cable-test) set -- "$@" --trace /tmp/run.trace ;;
  esac
  { timeout 300 zandrel-cli "$@" < /dev/null 2>&1; echo $? > /tmp/rc; } |
    while IFS= read -r line; do echo "@@cli $line"; done
  kill "$sampler"
  wait "$sampler" 2> /dev/null
  code=$(cat /tmp/rc)
  echo "@@exit $code $(cut -d' ' -f1 /proc/uptime)"
  while IFS= read -r line; do echo "@@sample $line"; done < /tmp/samples
  if [ -e /tmp/run.trace ]; then
    while IFS= read -r line; do echo "@@trace $line"; done < /tmp/run.trace
  fi
  if [ -e "/dev/$name" ]; then
    echo "@@after $(port_state "$name") $(counters "$name")"
  else
    echo "@@after gone"
  fi
  # Every zandrel-cli has ended: a process stuck in the kernel would still be listed.
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2> /dev/null)" = zandrel-cli ] && echo "@@left ${p#/proc/} $(cat "$p/stat")"
  done
  return 0
}

echo "@@ready $(cut -d' ' -f1 /proc/uptime)"
while IFS= read -r command; do
  set -- $command
  [ $# -gt 0 ] || continue
  verb="$1"
  shift
  rc=0
  case "$verb" in
    wait-port)
      i=0
      while [ ! -e "/dev/$1" ] && [ $i -lt 600 ]; do
        usleep 100000
        i=$((i + 1))
      done
      [ -e "/dev/$1" ] || rc=1
      ;;
    ports)
      zandrel-cli ports --json 2>&1 | while IFS= read -r line; do echo "@@json $line"; done
      zandrel-cli ports 2>&1 | while IFS= read -r line; do echo "@@text $line"; done
      for tty in /sys/class/tty/ttyS1 /sys/class/tty/ttyUSB*; do
        [ -e "$tty/device/driver" ] && echo "@@sysfs-driver ${tty##*/} $(basename "$(readlink "$tty/device/driver")")"
      done
      ;;
    state) echo "@@state $(port_state "$1") $(counters "$1")" ;;
    held)
      serial-counters "/dev/$1" 3 > /dev/null &
      holder=$!
      i=0
      state=$(port_state "$1")
      while [ $i -lt 25 ] && ! echo "$state" | grep -q DTR; do
        usleep 100000
        state=$(port_state "$1")
        i=$((i + 1))
      done
      echo "@@state $state"
      wait $holder
      ;;
    looks | killed)
      # A cable test holds the port (nothing answers: it ends at location 1 after about
      # two seconds); its log line tells that the port is open.
      echo "@@before $(port_state "$1")"
      rm -f /tmp/holder.out
      zandrel-cli cable-test --yes -d 1 --port "/dev/$1" < /dev/null > /tmp/holder.out 2>&1 &
      holder=$!
      i=0
      while [ $i -lt 100 ] && ! grep -q "Sending a single byte" /tmp/holder.out; do
        usleep 50000
        i=$((i + 1))
      done
      echo "@@during $(port_state "$1")"
      if [ "$verb" = looks ]; then
        zandrel-cli ports > /dev/null 2>&1
        zandrel-cli cable-test --yes --port "/dev/$1" < /dev/null > /tmp/refused.out 2>&1
        echo "@@refused $? $(grep -c "held open by process $holder" /tmp/refused.out)"
        kill -0 $holder 2> /dev/null && echo "@@looked $(port_state "$1")"
        wait $holder
      else
        kill -9 $holder
        wait $holder 2> /dev/null
        echo "@@killed $(port_state "$1")"
        zandrel-cli cable-test --yes --port "/dev/$1" < /dev/null > /dev/null 2>&1
        echo "@@next $(port_state "$1")"
      fi
      ;;
    run) run "$@" ;;
    dmesg) dmesg | while IFS= read -r line; do echo "@@dmesg $line"; done ;;
    poweroff)
      echo "@@end poweroff 0"
      poweroff -f
      ;;
    *)
      echo "@@error unknown command $verb"
      rc=2
      ;;
  esac
  echo "@@end $verb $rc"
done
echo "@@error the console closed"
poweroff -f
