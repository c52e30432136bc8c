#!/usr/bin/env bash
# The Windows installer (scripts/package-windows.sh) under Wine, silently, in a fresh
# prefix: the files land in Program Files\Zandrel unchanged, with the Start-menu entry and
# the uninstaller's entry in the system's list of programs, and the installed programs
# run (the window, on a private Xvfb, names the README installed beside it); the silent
# uninstall takes all of it away again. The .zip holds the same files.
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
files=(zandrel.exe zandrel-cli.exe cable-test.html README.md)
uninstall_key='Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zandrel'

same_files() {
  local f
  for f in "${files[@]}"; do cmp -s "$stage/$f" "$installed/$f" || return 1; done
}
registered() { grep -qF "[$uninstall_key]" "$WINEPREFIX/system.reg"; }

# The zip: exactly the staged files, in one folder.
check "zip: the four files in one folder" bash -c '
  list="$(unzip -Z1 "$1" | grep -v "/$" | sort)"
  want="$(for f in zandrel-cli.exe zandrel.exe cable-test.html README.md; do echo "$2/$f"; done | sort)"
  [ "$list" = "$want" ]' _ "$zip" "$(basename "$stage")"

check "install: the silent installer ends well" run_and_settle "$setup" /S
check "install: the files land unchanged" same_files
check "install: the uninstaller is there" test -f "$installed/uninstall.exe"
check "install: the Start-menu entry" test -f "$shortcut"
check "install: listed among the system's programs" registered
check "install: the installed command line runs" bash -c '
  . "$1/wine_prefix.sh"; wine_prefix_run "$2/zandrel-cli.exe" --version < /dev/null 2>&1 | grep -q "1\.0\.1"' \
  _ "$here" "$installed"

# The installed window names the README installed beside it.
driver="$windows_build/tests/wine/window_driver.exe"
if xvfb_start 191 240; then
  (wine_prefix_run "$installed/zandrel.exe" < /dev/null > /dev/null 2>&1) &
  window=$!
  check "install: the window names the installed README" wine_prefix_run "$driver" reminder \
    "caption=Label4=See <C:\\Program Files\\Zandrel\\README.md> for more information." click=CancelButton gone=10
  wait "$window"
  check "install: the installed window ends with 0 on Cancel" test $? = 0
  xvfb_stop
  "$WINESERVER" -w
else
  check "install: an X display for the window" false
fi

check "uninstall: the silent uninstaller ends well" run_and_settle "$installed/uninstall.exe" /S
check "uninstall: the folder is gone" test ! -e "$installed"
check "uninstall: the Start-menu entry is gone" test ! -e "$(dirname "$shortcut")"
check "uninstall: no longer listed" bash -c '! grep -qF "[$1]" "$2/system.reg"' _ "$uninstall_key" "$WINEPREFIX"

[ "$failures" -gt 0 ] && cat "$work/run.out"
exit "$failures"
