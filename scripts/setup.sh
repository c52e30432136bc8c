#!/usr/bin/env bash
# Installs the Debian packages this project builds, tests and runs with.
# Safe to run again: it installs only what is missing.
#   scripts/setup.sh            what the Linux build, its tests and the demo need
#   scripts/setup.sh --windows  that, and the Windows cross build's compiler and Wine
#   scripts/setup.sh --package  that, and what scripts/package.sh checks the packages with
#   scripts/setup.sh --windows-package  --windows, and what scripts/package-windows.sh
#                               packs the Windows programs with
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev
  socat xvfb xauth xdotool fonts-dejavu-core fonts-liberation
  procps python3 help2man bash-completion
  # The test command checks every C++ file against .clang-format, and its names with
  # clang-tidy (scripts/check-names.sh, which reads its fixes with PyYAML and applies
  # them with clang-apply-replacements).
  clang-format clang-tidy python3-yaml
  # The guest of tests/drivers/: QEMU to run it, a static busybox to be its userland.
  qemu-system-x86 busybox-static
)
# The Windows build: mingw-w64 with POSIX threads (std::thread), 64-bit Wine to run its
# programs and tests, and GoogleTest's sources to build with the cross compiler.
windows_packages=(
  g++-mingw-w64-x86-64-posix
  wine wine64
  googletest
)
# The Debian packages (scripts/package.sh): dpkg-shlibdeps and dpkg-buildflags, lintian,
# the desktop file's and the AppStream data's validators, man to find the installed pages.
package_packages=(
  dpkg-dev file lintian desktop-file-utils appstream man-db
)
# The Windows installer and .zip (scripts/package-windows.sh): NSIS and zip.
windows_package_packages=(
  nsis zip
)
case "${1:-}" in
  --windows) packages+=("${windows_packages[@]}") ;;
  --package) packages+=("${package_packages[@]}") ;;
  --windows-package) packages+=("${windows_packages[@]}" "${windows_package_packages[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
