#!/usr/bin/env bash
# The Windows installer (scripts/package-windows.sh) under Wine, silently, in a fresh
# prefix: the files land in Program Files\Zandrel unchanged, with the Start-menu entry and
# the uninstaller's entry in the system's list of programs, and the installed programs
# run (the window, on a private Xvfb, names the README installed beside it). The
# Start-menu entry starts the program in the Documents folder. While the installed window
# runs, neither installing again nor uninstalling touches a file (exit code 2 for the
# installer); once it is closed, installing again works. The silent uninstall takes all
# of it away again. The .zip holds the same files.
#   tests/wine/installer_wine_test.sh [WINDOWS_BUILD]
# Prints one line per check; the exit code is the number of failed checks.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
windows_build="$(cd "${1:-$root/build-windows}" && pwd)"
package="$windows_build/package"
setup="$(ls "$package"/zandrel-*-win64-setup.exe 2> /dev/null | head -1)"
zip="$(ls "$package"/zandrel-*-win64.zip 2> /dev/null | head -1)"
if [ -z "$setup" ] || [ -z "$zip" ]; then
  echo "installer_wine_test: no installer in $package; run scripts/package-windows.sh" >&2
  exit 2
fi
stage="${zip%.zip}"

. "$here/wine_prefix.sh"
. "$here/xvfb_display.sh"
work="$windows_build/wine-installer"
rm -rf "$work"
mkdir -p "$work"
trap 'wine_prefix_stop; xvfb_stop' EXIT
wine_prefix_make "$work/prefix" || exit 2

. "$root/tests/support/checks.sh"

# Runs a program of the prefix and waits until every process it started has ended (the
# uninstaller runs on from a copy of itself).
run_and_settle() {
  wine_prefix_run "$@" < /dev/null > "$work/run.out" 2>&1
  local code=$?
  "$WINESERVER" -w
  return $code
}

installed="$WINEPREFIX/drive_c/Program Files/Zandrel"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Zandrel/Zandrel.lnk"
files=(zandrel.exe zandrel-cli.exe cable-test.html windows.html README.md LICENSE.txt)
uninstall_key='Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zandrel'

# The working folder a shortcut (.lnk) names, from its string data; empty when none.
shortcut_working_folder() {
  python3 - "$1" << 'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
flags = struct.unpack_from("<I", data, 20)[0]
at = 76
if flags & 0x01:  # the target's ID list
    at += 2 + struct.unpack_from("<H", data, at)[0]
if flags & 0x02:  # the link information
    at += struct.unpack_from("<I", data, at)[0]
unicode = flags & 0x80
for bit in (0x04, 0x08, 0x10):  # name, relative path, working folder: in this order
    if not flags & bit:
        continue
    count = struct.unpack_from("<H", data, at)[0]
    size = count * (2 if unicode else 1)
    text = data[at + 2 : at + 2 + size].decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
    at += 2 + size
    if bit == 0x10:
        print(text)
PY
}
# The prefix's folder for a Windows path on drive C.
prefix_folder() {
  local rest="${1#[Cc]:}"
  echo "$WINEPREFIX/drive_c${rest//\\//}"
}
# When each installed file last changed (the ctime, which no copy can set back).
changes() { (cd "$installed" && stat -c '%n %z' "${files[@]}" uninstall.exe); }

same_files() {
  local f
  for f in "${files[@]}"; do cmp -s "$stage/$f" "$installed/$f" || return 1; done
}
registered() { grep -qF "[$uninstall_key]" "$WINEPREFIX/system.reg"; }

# The zip: exactly the staged files, in one folder.
check "zip: the six files in one folder, the licence among them" bash -c '
  list="$(unzip -Z1 "$1" | grep -v "/$" | sort)"
  want="$(for f in zandrel-cli.exe zandrel.exe cable-test.html windows.html README.md LICENSE.txt; do
    echo "$2/$f"; done | sort)"
  [ "$list" = "$want" ]' _ "$zip" "$(basename "$stage")"

# The system's PATH, as a program started now gets it.
system_path() {
  wine_prefix_run reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v Path \
    < /dev/null 2> /dev/null | tr -d '\r' | sed -n 's/^ *Path *REG_[A-Z_]* *//p'
}
path_before="$(system_path)"
check "install: the silent installer ends well" run_and_settle "$setup" /S
check "install: without /PATH the system's PATH is left alone" eval '[ "$(system_path)" = "$path_before" ]'
check "install: the files land unchanged" same_files
check "install: the uninstaller is there" test -f "$installed/uninstall.exe"
check "install: the Start-menu entry" test -f "$shortcut"
working="$(shortcut_working_folder "$shortcut")"
check "install: the Start-menu entry starts in the Documents folder ($working)" \
  eval '[[ "$working" == [Cc]:\\* && "$working" == *\\Documents && "$working" != *"Program Files"* ]] &&
        [ -d "$(prefix_folder "$working")" ]'
check "install: listed among the system's programs" registered
check "install: the installed command line runs" bash -c '
  . "$1/wine_prefix.sh"; wine_prefix_run "$2/zandrel-cli.exe" --version < /dev/null 2>&1 | grep -q "1\.0\.1"' \
  _ "$here" "$installed"

# The installed window names the README installed beside it. While it runs, installing
# again or uninstalling changes nothing; once it is closed, installing again works.
driver="$windows_build/tests/wine/window_driver.exe"
if xvfb_start 191 240; then
  (wine_prefix_run "$installed/zandrel.exe" < /dev/null > /dev/null 2>&1) &
  window=$!
  wine_prefix_run "$driver" reminder < /dev/null > "$work/driver.out" 2>&1
  before="$(changes)"
  timeout 120 bash -c '. "$1/wine_prefix.sh"; shift; wine_prefix_run "$@"' _ "$here" "$setup" /S \
    < /dev/null > "$work/run.out" 2>&1
  code=$?
  check "install over the running window: refused with exit code 2 (got $code)" test "$code" = 2
  check "install over the running window: not a file changed" eval '[ "$(changes)" = "$before" ]'
  # The uninstaller runs on from a copy of itself in a folder ~nsu*.tmp; the server stays
  # up for the window, so the copy is waited for by name.
  wine_prefix_run "$installed/uninstall.exe" /S < /dev/null > "$work/run.out" 2>&1
  for _ in $(seq 600); do
    pgrep -f '~nsu' > /dev/null || break
    sleep 0.1
  done
  check "uninstall while the window runs: not a file removed or changed" eval '[ "$(changes)" = "$before" ]'
  check "install: the window names the Windows page installed beside it" wine_prefix_run "$driver" \
    "caption=Label4=See <C:\\Program Files\\Zandrel\\windows.html> for more information." click=CancelButton gone=10
  wait "$window"
  check "install: the installed window ends with 0 on Cancel" test $? = 0
  xvfb_stop
  "$WINESERVER" -w
  check "install again once the window is closed, with /PATH: ends well" run_and_settle "$setup" /S /PATH
  check "install with /PATH: the folder is on the system's PATH, the rest of it kept" \
    eval '[ "$(system_path)" = "$path_before;C:\\Program Files\\Zandrel" ]'
  check "install again once the window is closed: the files are there unchanged" same_files
else
  check "install: an X display for the window" false
fi

check "uninstall: the silent uninstaller ends well" run_and_settle "$installed/uninstall.exe" /S
check "uninstall: the folder is gone" test ! -e "$installed"
check "uninstall: the system's PATH is as it was" eval '[ "$(system_path)" = "$path_before" ]'
check "uninstall: the Start-menu entry is gone" test ! -e "$(dirname "$shortcut")"
check "uninstall: no longer listed" bash -c '! grep -qF "[$1]" "$2/system.reg"' _ "$uninstall_key" "$WINEPREFIX"

[ "$failures" -gt 0 ] && cat "$work/run.out"
exit "$failures"
