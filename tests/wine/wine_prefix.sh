# Shell functions for running the Windows programs under Wine against a pseudo-terminal.
# Source this file (bash); it changes nothing until a function is called.
#
#   wine_prefix_make DIR      Makes a private Wine prefix in DIR (wineboot -i, about 10 s
#                             the first time; an existing prefix is reused) and exports
#                             WINEPREFIX=DIR, WINEDEBUG=-all and the rest of the
#                             environment the other functions use. Blocks COM1..COM4,
#                             which Wine maps to the host's /dev/ttyS0..3 (on these
#                             machines /dev/ttyS0 is the kernel console), so that
#                             nothing lists or opens them: removing their links is not
#                             enough (Wine then opens /dev/ttyS(n-1) anyway, and its
#                             mount manager makes the links again at each server start),
#                             so they are linked to a folder, which cannot be opened as
#                             a port; wine_prefix_run and wine_prefix_start do it again
#                             once the server is up. Do not delete those links.
#   wine_prefix_map_com N PATH
#                             Maps COMn (n >= 5) to the device PATH (a pty slave, or a
#                             link to one such as zandrel-sim's --link); the link is
#                             resolved now, so the mapping holds the /dev/pts/K path.
#                             The mapping goes where a user's would (Wine's Ports key),
#                             so that Wine lists the port among the system's serial
#                             devices (SERIALCOMM) as Windows lists an adapter's; the Wine
#                             server is stopped, as Wine reads the key when it starts.
#   wine_prefix_unmap_com N   Removes the COMn mapping (and stops the Wine server).
#   wine_shim_build OUT.so    Builds the pty modem-line shim (pty_modem_shim.cpp beside
#                             this file) for the host with c++ into OUT.so, unless OUT.so
#                             is newer than the source; exports WINE_PTY_SHIM=OUT.so.
#   wine_prefix_run EXE [ARGS...]
#                             Runs EXE under wine64 in the prefix with the shim preloaded
#                             (when WINE_PTY_SHIM is set) and returns its exit code.
#                             Standard input, output and error are the caller's; the Wine
#                             server's own output goes to $WINEPREFIX/wineserver.log.
#   wine_prefix_start EXE [ARGS...]
#                             The same in the background: WINE_PREFIX_PID is the program's
#                             own process (wine64 runs the .exe in the process it starts),
#                             so "kill -INT" reaches it as Ctrl-C.
#   wine_prefix_stop          Ends the prefix's Wine server and every Wine process of the
#                             prefix (wineserver -k), and waits until the server is gone.
#                             Call it before tearing down the pty the programs use.
#
# Typical use:
#   . tests/wine/wine_prefix.sh
#   wine_shim_build "$work/shim.so"
#   wine_prefix_make "$work/prefix"
#   zandrel-sim --link "$work/pvr" ... &
#   wine_prefix_map_com 5 "$work/pvr"
#   wine_prefix_run build-windows/cli/zandrel-cli.exe upload --port COM5 fw.hdf
#   wine_prefix_stop

wine_prefix_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# wine64 directly when it is there (Debian's /usr/lib/wine/wine64), else whatever "wine"
# is on the path.
wine_prefix_loader() {
  if [ -x /usr/lib/wine/wine64 ]; then
    echo /usr/lib/wine/wine64
  else
    command -v wine64 || command -v wine
  fi
}

wine_prefix_server() {
  if [ -x /usr/lib/wine/wineserver64 ]; then
    echo /usr/lib/wine/wineserver64
  else
    command -v wineserver
  fi
}

wine_prefix_make() {
  local dir="$1"
  mkdir -p "$dir"
  export WINEPREFIX
  WINEPREFIX="$(cd "$dir" && pwd)"
  export WINEDEBUG=-all
  export WINEARCH=win64
  export WINELOADER
  WINELOADER="$(wine_prefix_loader)"
  export WINESERVER
  WINESERVER="$(wine_prefix_server)"
  # No Mono or Gecko installers, no menu entries, no windows.
  export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
  unset DISPLAY WAYLAND_DISPLAY
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$WINELOADER" wineboot -i > /dev/null 2>&1 < /dev/null || true
    "$WINESERVER" -w
  fi
  wine_prefix_block_com1_to_4
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine_prefix_make: wineboot did not make a prefix in $WINEPREFIX" >&2
    return 1
  fi
}

wine_prefix_map_com() {
  local n="$1" target="$2"
  if [ "$n" -lt 5 ]; then
    echo "wine_prefix_map_com: use COM5 or above" >&2
    return 2
  fi
  local device
  device="$(readlink -f "$target")"
  ln -sfn "$device" "$WINEPREFIX/dosdevices/com$n"
  "$WINELOADER" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$device" /f > /dev/null 2>&1 < /dev/null
  wine_prefix_stop
}

wine_prefix_unmap_com() {
  rm -f "$WINEPREFIX/dosdevices/com$1"
  "$WINELOADER" reg delete 'HKLM\Software\Wine\Ports' /v "COM$1" /f > /dev/null 2>&1 < /dev/null
  wine_prefix_stop
}

wine_shim_build() {
  local out="$1" src="$wine_prefix_here/pty_modem_shim.cpp"
  if [ ! -f "$out" ] || [ "$src" -nt "$out" ]; then
    mkdir -p "$(dirname "$out")"
    c++ -std=c++20 -O2 -Wall -Wextra -shared -fPIC -o "$out" "$src" -ldl || return 1
  fi
  export WINE_PTY_SHIM
  WINE_PTY_SHIM="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
}

# The prefix's server and its background programs (services, device drivers), started
# here rather than by the first program so that what they print goes to a log of their
# own, and so that they do not hold the program's output open after it ended (a caller
# reading that output to its end would wait for them). The server ends 10 s after its
# last program. One already running is kept.
wine_prefix_server_up() {
  if "$WINESERVER" -p10 > "$WINEPREFIX/wineserver.log" 2>&1 < /dev/null; then
    "$WINELOADER" cmd /c exit 0 >> "$WINEPREFIX/wineserver.log" 2>&1 < /dev/null || true
  fi
  wine_prefix_block_com1_to_4
}

# Without a dosdevices link, Wine opens COMn as /dev/ttyS(n-1) anyway, and its mount
# manager makes those links again each time the server starts: COM1..COM4 are linked to
# a folder instead, which no program can open as a port.
wine_prefix_block_com1_to_4() {
  local n
  mkdir -p "$WINEPREFIX/no-port"
  for n in 1 2 3 4; do
    ln -sfn ../no-port "$WINEPREFIX/dosdevices/com$n"
  done
}

wine_prefix_run() {
  wine_prefix_server_up
  if [ -n "${WINE_PTY_SHIM:-}" ]; then
    LD_PRELOAD="$WINE_PTY_SHIM${LD_PRELOAD:+:$LD_PRELOAD}" "$WINELOADER" "$@"
  else
    "$WINELOADER" "$@"
  fi
}

wine_prefix_start() {
  wine_prefix_server_up
  LD_PRELOAD="${WINE_PTY_SHIM:-}${LD_PRELOAD:+:$LD_PRELOAD}" "$WINELOADER" "$@" &
  WINE_PREFIX_PID=$!
}

wine_prefix_stop() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  "$WINESERVER" -k > /dev/null 2>&1 || true
  "$WINESERVER" -w > /dev/null 2>&1 || true
}
