#!/usr/bin/env bash
# The Debian packages as a user gets them: built by scripts/package.sh, checked by lintian
# (no errors), the desktop file and the AppStream data validated; then, when run as root
# (CI's throwaway machine), both packages installed with apt, the programs run from their
# installed places (the window too, in Xvfb, closed with Cancel), and the packages purged
# again, leaving none of their files behind.
#   tests/package/package_test.sh
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"

. tests/support/checks.sh
work="$(mktemp -d)"
pids=()
installed=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  if [ "$installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q zandrel zandrel-sim > /dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== Building the packages (scripts/package.sh)"
bash scripts/package.sh || { echo "FAIL scripts/package.sh"; exit 1; }
main_deb="$(ls dist/zandrel_*.deb)"
sim_deb="$(ls dist/zandrel-sim_*.deb)"

echo "== What the packages hold"
lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs "$main_deb" "$sim_deb" 2>&1 |
  grep -v "running with root privileges" > "$work/lintian.out"
lintian_code=${PIPESTATUS[0]}
cat "$work/lintian.out"
check "lintian: no errors" eval '[ "$lintian_code" -eq 0 ] && ! grep -q "^E:" "$work/lintian.out"'
dpkg-deb -x "$main_deb" "$work/main"
dpkg-deb -x "$sim_deb" "$work/sim"
desktop_files=("$work"/main/usr/share/applications/*.desktop)
metainfo_files=("$work"/main/usr/share/metainfo/*.metainfo.xml)
check "one desktop file" eval '[ ${#desktop_files[@]} -eq 1 ] && [ -f "${desktop_files[0]}" ]'
check "the desktop file is valid" desktop-file-validate "${desktop_files[0]}"
check "the AppStream data is valid" eval 'appstreamcli validate --no-net "${metainfo_files[0]}" > /dev/null'
icon="$(sed -n 's/^Icon=//p' "${desktop_files[0]}")"
check "the icon is in the hicolor theme" [ -s "$work/main/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]
check "the AppStream data launches the desktop file" \
  grep -qF "<launchable type=\"desktop-id\">$(basename "${desktop_files[0]}")</launchable>" "${metainfo_files[0]}"
check "the screenshot's address is https" grep -qE "<image[^>]*>https://[^<]+\.png</image>" "${metainfo_files[0]}"
check "dependencies from dpkg-shlibdeps" eval 'dpkg-deb -f "$main_deb" Depends | grep -q "libqt6widgets6 (>= "'
check "the binaries are stripped" \
  eval '! file "$work"/main/usr/bin/* "$work"/sim/usr/bin/* | grep -v ", stripped" | grep -q ELF'
check "the copyright file names the license" \
  eval 'grep -q "^License: Expat" "$work/main/usr/share/doc/zandrel/copyright" &&
   grep -q "^License: Expat" "$work/sim/usr/share/doc/zandrel-sim/copyright"'
check "zandrel-sim is not in the main package" [ ! -e "$work/main/usr/bin/zandrel-sim" ]

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP installing the packages: that takes root (CI runs this as root on a throwaway machine)"
  exit $((failures > 0))
fi

echo "== Installed with apt"
export DEBIAN_FRONTEND=noninteractive
# A leftover of an interrupted run goes first, so that what is checked is this build.
apt-get purge -y -q zandrel zandrel-sim > /dev/null 2>&1 || true
installed=1
# Minimal systems keep dpkg from installing man pages and docs: these come in anyway.
if ! apt-get install -y -q \
  -o DPkg::Options::=--path-include=/usr/share/man/man1/zandrel* \
  -o DPkg::Options::=--path-include=/usr/share/doc/zandrel* \
  "./$main_deb" "./$sim_deb" > "$work/apt.out" 2>&1; then
  cat "$work/apt.out"
  echo "FAIL apt-get install"
  exit 1
fi
dpkg -L zandrel zandrel-sim | sort -u > "$work/files"
check "zandrel-cli is found on PATH" [ "$(command -v zandrel-cli)" = /usr/bin/zandrel-cli ]
check "zandrel-cli --version" [ "$(/usr/bin/zandrel-cli --version)" = "zandrel-cli 1.0.1" ]
/usr/bin/zandrel-sim --content-size 20000 --write-image "$work/sample.hdf" --write-only > /dev/null
check "zandrel-sim writes an image" [ -s "$work/sample.hdf" ]
check_code=0
check_out="$(/usr/bin/zandrel-cli check "$work/sample.hdf" 2>&1)" || check_code=$?
check "zandrel-cli check takes it" eval '[ $check_code -eq 0 ] && grep -q "Image OK: 20,020 bytes" <<< "$check_out"'
head -c 1000 "$work/sample.hdf" > "$work/cut.hdf"
check "zandrel-cli check refuses it cut short" eval '! /usr/bin/zandrel-cli check "$work/cut.hdf" > /dev/null 2>&1'
for page in zandrel zandrel-cli zandrel-sim; do
  check "man -w $page" [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ]
done
check "the bash completion is found" \
  eval 'bash --norc -c "source /usr/share/bash-completion/bash_completion; _completion_loader zandrel-cli; complete -p zandrel-cli" > /dev/null 2>&1'
cable_out="$(/usr/bin/zandrel-cli cable-test --port "$work/no-port" --yes < /dev/null 2>&1)"
check "the cable test names the installed page" \
  grep -qF "see file:///usr/share/doc/zandrel/cable-test.html for" <<< "$cable_out"
check "the installed README links the installed page" \
  eval 'grep -qF "](/usr/share/doc/zandrel/cable-test.html)" /usr/share/doc/zandrel/README.md && [ -s /usr/share/doc/zandrel/cable-test.html ]'
desktop="$(grep -l "^Exec=" /usr/share/applications/*.desktop | xargs grep -l "zandrel" | head -1)"
exec_line="$(sed -n 's/^Exec=//p' "$desktop")"
program="$(command -v "${exec_line%% *}")"
check "the desktop file's Exec line resolves on PATH to /usr/bin/zandrel" [ "$program" = /usr/bin/zandrel ]

echo "== The installed window in Xvfb, closed with Cancel"
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.out" 2>&1 &
pids+=($!)
exec 5>&-
window_code=""
if wait_for 10 test -s "$work/display"; then
  export DISPLAY=":$(cat "$work/display")"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  (cd "$work" && exec "$program") > "$work/zandrel.out" 2>&1 &
  zandrel_pid=$!
  pids+=("$zandrel_pid")
  window() { xdotool search --onlyvisible --name "$1" 2> /dev/null | tail -1; }
  has_window() { [ -n "$(window "$1")" ]; }
  no_window() { [ -z "$(window "$1")" ]; }
  if wait_for 20 has_window '^Zandrel - Update the Software' && wait_for 20 has_window '^Information$'; then
    main="$(window '^Zandrel - Update the Software')"
    # The power-off reminder first; then Cancel (213, 249, 136 by 22 in 96 dpi pixels).
    reminder="$(window '^Information$')"
    xdotool windowfocus --sync "$reminder" 2> /dev/null || xdotool windowfocus "$reminder"
    sleep 0.2
    xdotool key Return
    wait_for 10 no_window '^Information$'
    xdotool mousemove --window "$main" 281 260
    sleep 0.2
    xdotool click 1
    if wait_for 20 has_ended "$zandrel_pid"; then
      window_code=0
      wait "$zandrel_pid" || window_code=$?
    fi
  fi
fi
check "the window ends with exit code 0 after Cancel" [ "$window_code" = 0 ]
[ "$window_code" = 0 ] || { echo "--- zandrel's output"; cat "$work/zandrel.out"; }

echo "== Purged"
apt-get purge -y -q zandrel zandrel-sim > "$work/apt.out" 2>&1 || { cat "$work/apt.out"; echo "FAIL apt-get purge"; failures=$((failures + 1)); }
installed=0
check "dpkg knows neither package" \
  eval '! dpkg-query -W -f="\${Status}\n" zandrel zandrel-sim 2> /dev/null | grep -qv "not-installed"'
# The packages' own files and folders are gone; folders they share with others stay.
left=()
while IFS= read -r path; do
  if [ -d "$path" ] && [[ "$path" != *zandrel* ]]; then continue; fi
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done < "$work/files"
check "nothing of the packages is left" eval '[ ${#left[@]} -eq 0 ] || { printf "  left: %s\n" "${left[@]}"; false; }'
check "the list of files was not empty" [ "$(grep -c "^/usr/bin/zandrel" "$work/files")" -eq 3 ]
exit $((failures > 0))
