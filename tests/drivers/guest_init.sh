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
#   chip-start KIND UDC    plays a USB serial chip (pl2303, ch341, cp210x, a CDC-ACM modem:
#                          usb-chip on FunctionFS in a configfs gadget) on that dummy_hcd
#                          controller,
#                          or relays g_serial's ttyGS0 (acm); answers "@@port NAME", the
#                          host's port of it
#   chip-run KIND NAME WIRE UNPLUG SIM-ARGS... -- ARGS...
#                          zandrel-sim SIM-ARGS in the guest, joined to the chip's far end
#                          (WIRE first: before the run; turn-on: when the program says so),
#                          then "run NAME ARGS"; UNPLUG bytes from the host take the chip
#                          off the bus (0: never). Hands back the simulator's report and
#                          what the chip saw during the run
#   lines KIND LINES...    the modem-status lines the chip reports from now on
#   stty NAME SETTINGS...  stty on the port, as an earlier program leaves it
#   probe NAME             what the driver answers to TIOCGICOUNT, TIOCMIWAIT and the
#                          low-latency flag (serial-counters --probe)
#   line-watch NAME SECONDS STEPS...
#                          line-watch on the port for SECONDS while the chip's lines go
#                          through STEPS (each a comma-joined set of lines, or "none"),
#                          0.7 s apart from the opening on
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
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
# Kernel messages stay in the log (the "dmesg" command), off the console, where they
# would cut into the answers.
dmesg -n 1
stty -echo 2> /dev/null

# One module a line, with its parameters; those a module needs come before it.
while read -r module parameters; do
  insmod "/modules/$module.ko" $parameters || echo "@@error insmod $module failed"
done < /modules/order
[ -d /sys/kernel/config ] && mount -t configfs configfs /sys/kernel/config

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
    ttyUSB* | ttyACM*) serial-counters "/dev/$1" 2>&1 ;;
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
  # A chip's far end is wired when the program says to turn the recorder on (chip-run).
  { timeout 300 zandrel-cli "$@" < /dev/null 2>&1; echo $? > /tmp/rc; } |
    while IFS= read -r line; do
      case "$line" in
        *"Now turn on the Humax"*)
          if [ -n "$wire_at_turn_on" ]; then
            echo "wire $wire_at_turn_on" > "$wire_control"
            wire_at_turn_on=
          fi
          ;;
      esac
      echo "@@cli $line"
    done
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

# The chips: their USB ids and device release (a PL2303 of release 3.00 with a
# USB 2.0 descriptor is a type TA to the driver).
chip_ids() {
  case "$1" in
    pl2303) echo "0x067b 0x2303 0x0300" ;;
    ch341) echo "0x1a86 0x7523 0x0264" ;;
    cp210x) echo "0x10c4 0xea60 0x0100" ;;
    modem) echo "0x1d6b 0x0104 0x0100" ;;
    acm) echo "0x0525 0xa4a7" ;;
  esac
}

# The host's port of a chip, once its driver has bound: the tty whose USB device has the
# chip's ids.
chip_port() {
  local tty dir
  set -- $(chip_ids "$1")
  for tty in /sys/class/tty/ttyUSB* /sys/class/tty/ttyACM*; do
    [ -e "$tty/device" ] || continue
    dir=$(readlink -f "$tty/device")
    while [ -n "$dir" ] && [ "$dir" != / ] && [ ! -e "$dir/idVendor" ]; do
      dir=${dir%/*}
    done
    [ "$(cat "$dir/idVendor" 2> /dev/null)" = "${1#0x}" ] && [ "$(cat "$dir/idProduct")" = "${2#0x}" ] &&
      [ -e "/dev/${tty##*/}" ] && echo "${tty##*/}" && return 0
  done
  return 1
}

chip_start() {
  local kind="$1" udc="$2" g ids i
  mkfifo "/tmp/chip-$kind.ctl"
  : > "/tmp/chip-$kind.log"
  echo "$udc" > "/tmp/chip-$kind.udc"
  if [ "$kind" = acm ]; then
    # g_serial took its controller as it was loaded
    usb-chip tty /dev/ttyGS0 "/tmp/chip-$kind.ctl" "/tmp/chip-$kind.log" > /tmp/chip-$kind.out 2>&1 &
  else
    g="/sys/kernel/config/usb_gadget/$kind"
    set -- $(chip_ids "$kind")
    mkdir "$g" "$g/strings/0x409" "$g/configs/c.1" "$g/functions/ffs.$kind" || return 1
    echo "$1" > "$g/idVendor"
    echo "$2" > "$g/idProduct"
    echo "$3" > "$g/bcdDevice"
    echo "zandrel-test" > "$g/strings/0x409/manufacturer"
    echo "$kind" > "$g/strings/0x409/product"
    echo "$kind-1" > "$g/strings/0x409/serialnumber"
    echo 100 > "$g/configs/c.1/MaxPower"
    ln -s "$g/functions/ffs.$kind" "$g/configs/c.1/"
    mkdir -p "/dev/ffs-$kind"
    mount -t functionfs "$kind" "/dev/ffs-$kind" || return 1
    usb-chip "$kind" "/dev/ffs-$kind" "/tmp/chip-$kind.ctl" "/tmp/chip-$kind.log" > /tmp/chip-$kind.out 2>&1 &
    i=0
    while [ ! -e "/dev/ffs-$kind/ep2" ] && [ $i -lt 100 ]; do
      usleep 50000
      i=$((i + 1))
    done
    echo "$udc" > "$g/UDC" || return 1
  fi
  i=0
  while ! chip_port "$kind" > /dev/null && [ $i -lt 300 ]; do
    usleep 100000
    i=$((i + 1))
  done
  chip_port "$kind" | sed 's/^/@@port /'
  chip_port "$kind" > /dev/null
}

# The far end's simulator in the guest, joined to the chip, around one run.
chip_run() {
  local kind="$1" name="$2" wire="$3" unplug="$4" ctl="/tmp/chip-$1.ctl" sim_args="" slave sim i line
  shift 4
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    sim_args="$sim_args $1"
    shift
  done
  shift
  rm -f /tmp/sim.json /tmp/sim.out
  zandrel-sim $sim_args --report /tmp/sim.json > /tmp/sim.out 2> /tmp/sim.log < /dev/null &
  sim=$!
  i=0
  while [ ! -s /tmp/sim.out ] && [ $i -lt 100 ]; do
    usleep 50000
    i=$((i + 1))
  done
  slave=$(head -n 1 /tmp/sim.out)
  : > "/tmp/chip-$kind.log"
  echo report > "$ctl"
  [ "$unplug" != 0 ] && echo "unplug-after $unplug /sys/class/udc/$(cat "/tmp/chip-$kind.udc")/soft_connect" > "$ctl"
  wire_control="$ctl"
  wire_at_turn_on=
  if [ "$wire" = first ]; then
    echo "wire $slave" > "$ctl"
  else
    wire_at_turn_on="$slave"
  fi
  run "$name" "$@"
  echo unwire > "$ctl"
  [ "$unplug" != 0 ] && echo "unplug-after 0 -" > "$ctl"
  i=0
  while kill -0 "$sim" 2> /dev/null && [ $i -lt 300 ]; do
    usleep 100000
    i=$((i + 1))
  done
  kill "$sim" 2> /dev/null
  wait "$sim" 2> /dev/null
  echo report > "$ctl"
  usleep 100000
  while IFS= read -r line; do echo "@@report $line"; done < /tmp/sim.json
  while IFS= read -r line; do echo "@@simlog $line"; done < /tmp/sim.log
  while IFS= read -r line; do echo "@@chip $line"; done < "/tmp/chip-$kind.log"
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
    chip-start)
      if ! chip_start "$@"; then
        rc=1
        while IFS= read -r line; do echo "@@error $line"; done < "/tmp/chip-$1.out"
      fi
      ;;
    chip-run) chip_run "$@" ;;
    probe) echo "@@probe $(serial-counters --probe "/dev/$1" 2>&1)" ;;
    stty)
      name="$1"
      shift
      stty -F "/dev/$name" "$@" || rc=1
      echo "@@stty $(stty -F "/dev/$name" -a | tr '\n' ' ')"
      ;;
    lines)
      kind="$1"
      shift
      echo "lines $*" > "/tmp/chip-$kind.ctl"
      ;;
    line-watch)
      name="$1"
      seconds="$2"
      shift 2
      : > "/tmp/chip-watch.log"
      timeout $((seconds + 10)) line-watch "/dev/$name" "$seconds" > /tmp/watch.out 2>&1 &
      watcher=$!
      # the steps begin once the port is open
      i=0
      while ! grep -q " open$" /tmp/watch.out && [ $i -lt 100 ]; do
        usleep 100000
        i=$((i + 1))
      done
      for step in "$@"; do
        echo "@@step $(cut -d' ' -f1 /proc/uptime) $step"
        for kind in pl2303 ch341 cp210x modem acm; do
          [ -p "/tmp/chip-$kind.ctl" ] && [ "$(chip_port "$kind")" = "$name" ] &&
            echo "lines $(echo "$step" | tr ',' ' ')" > "/tmp/chip-$kind.ctl"
        done
        usleep 700000
      done
      wait $watcher
      echo "@@watch-exit $?"
      while IFS= read -r line; do echo "@@watch $line"; done < /tmp/watch.out
      ;;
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
