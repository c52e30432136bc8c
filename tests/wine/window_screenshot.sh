#!/usr/bin/env bash
# Not a test: takes the picture of the Windows window for the documentation. zandrel.exe
# runs under Wine in a virtual desktop (which draws the frame without a window manager)
# on a private Xvfb, with a quiet pty as COM5 and FIRMWARE.HDF chosen; window_driver.exe
# answers the reminder, chooses the file and copies the window from the screen.
#   tests/wine/window_screenshot.sh [OUT.png [WINDOWS_BUILD]]     (default docs/window-windows.png)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="$(realpath -m "${1:-$root/docs/window-windows.png}")"
windows_build="$(cd "${2:-$root/build-windows}" && pwd)"
work="$windows_build/wine-screenshot"
rm -rf "$work/files"
mkdir -p "$work/files"

. "$here/wine_prefix.sh"
. "$here/xvfb_display.sh"
. "$root/tests/support/checks.sh"
pids=()
cleanup() {
  wine_prefix_stop
  wine_prefix_unmap_com 5
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  # The X server first: a bare wait would wait for it, and it does not end by itself.
  xvfb_stop
  wait 2> /dev/null || true
}
trap cleanup EXIT
wine_prefix_make "$work/prefix"
# Windows maps "MS Sans Serif" to its own narrow face, for which the forms were laid out;
# Wine maps it to Liberation Sans, which is wider (Label2 would run out of the window).
# The prefix gets the narrow Liberation face in its place, as the Qt window does.
wine_prefix_run reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
  /v "MS Sans Serif" /d "Liberation Sans Narrow" /f > /dev/null 2>&1
# The title bar's buttons are letters of Marlett, as on Windows; Debian's Wine leaves
# Wine's own copy of it to the package fonts-wine. It goes into the prefix alone (fetched
# once with apt-get download when the package is not installed), so that nothing else on
# the machine changes.
wine_fonts=/usr/share/wine/fonts
if [ ! -f "$wine_fonts/marlett.ttf" ]; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/zandrel-fonts"
  mkdir -p "$cache"
  ls "$cache"/fonts-wine_*.deb > /dev/null 2>&1 || (cd "$cache" && apt-get download fonts-wine > /dev/null 2>&1) || true
  deb="$(ls "$cache"/fonts-wine_*.deb 2> /dev/null | tail -1)"
  if [ -n "$deb" ]; then
    dpkg-deb -x "$deb" "$cache/unpacked"
    wine_fonts="$cache/unpacked/usr/share/wine/fonts"
  fi
fi
for font in marlett.ttf; do
  if [ -f "$wine_fonts/$font" ]; then
    cp "$wine_fonts/$font" "$WINEPREFIX/drive_c/windows/Fonts/"
  else
    echo "window_screenshot: $font not found (Debian package fonts-wine): the title bar's buttons will show as letters" >&2
  fi
done
wine_prefix_run reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f > /dev/null 2>&1
wine_prefix_run reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 560x600 /f > /dev/null 2>&1
wine_prefix_stop

xvfb_start 141 190

socat "pty,link=$work/files/com5,raw,echo=0" "pty,link=$work/files/com5.peer,raw,echo=0" > /dev/null 2>&1 &
pids+=($!)
wait_for 5 test -e "$work/files/com5" || true
wine_prefix_map_com 5 "$work/files/com5"
head -c 4096 /dev/zero > "$work/files/FIRMWARE.HDF"

(cd "$work/files" && wine_prefix_run "$windows_build/ui/zandrel.exe" > /dev/null 2>&1) &
pids+=($!)
windows_dir="Z:${work//\//\\}\\files"
wine_prefix_run "$windows_build/tests/wine/window_driver.exe" reminder "file=$windows_dir\\FIRMWARE.HDF" \
  "shot=$windows_dir\\window.bmp"

# The copy is a bottom-up 24-bit BMP; PNG rows go top-down, red first.
python3 - "$work/files/window.bmp" "$out" << 'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
offset = struct.unpack_from("<I", data, 10)[0]
width, height = struct.unpack_from("<ii", data, 18)
stride = (width * 3 + 3) & ~3
rows = b""
for y in range(height):
    start = offset + (height - 1 - y) * stride
    bgr = data[start:start + width * 3]
    rgb = bytearray(width * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
    rows += b"\0" + bytes(rgb)
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
print(f"{sys.argv[2]}: {width} by {height}")
PY
