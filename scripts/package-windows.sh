#!/usr/bin/env bash
# Builds the Windows programs (scripts/build-windows.sh) and packs them two ways, into
# build-windows/package/:
#   zandrel-VERSION-win64-setup.exe  an installer (NSIS): Program Files\Zandrel with
#                                    zandrel.exe, zandrel-cli.exe, cable-test.html and
#                                    README.md, a Start-menu entry (starting in the
#                                    Documents folder) and an uninstaller; silent with
#                                    /S; refuses while the installed programs run
#   zandrel-VERSION-win64.zip        the same files in a folder zandrel-VERSION-win64
# Installs what it needs first (scripts/setup.sh --windows-package).
#   scripts/package-windows.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh --windows-package
bash scripts/build-windows.sh

version="$(sed -n 's/^project(zandrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
out="$root/build-windows/package"
name="zandrel-$version-win64"
stage="$out/$name"
rm -rf "$out"
mkdir -p "$stage"

# The programs without their debugging information.
for exe in ui/zandrel.exe cli/zandrel-cli.exe; do
  x86_64-w64-mingw32-strip -o "$stage/$(basename "$exe")" "build-windows/$exe"
done
cp docs/cable-test.html docs/windows.html README.md "$stage/"
# The licence, with Windows line ends (the installer shows it on a page of its own).
sed 's/$/\r/' LICENSE > "$stage/LICENSE.txt"
cp ui/win32_zandrel.ico "$out/zandrel.ico"

(cd "$out" && rm -f "$name.zip" && zip -q -r -X "$name.zip" "$name")
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$out/$name-setup.exe" \
  packaging/windows/zandrel.nsi
echo "$out/$name-setup.exe"
echo "$out/$name.zip"
