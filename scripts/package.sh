#!/usr/bin/env bash
# Builds the Debian packages and leaves them in dist/:
#   dist/zandrel_<version>-1_<arch>.deb      the window, zandrel-cli, man pages, completion, docs
#   dist/zandrel-sim_<version>-1_<arch>.deb  the simulated recorder
# Sets up what is missing first (scripts/setup.sh --package), builds a Release build of
# the programs alone in build-package/ with Debian's hardening flags, and packs it with
# CPack (dependencies by dpkg-shlibdeps, binaries stripped). Install with
#   sudo apt install ./dist/zandrel_*.deb
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/setup.sh --package

build=build-package
# Debian's compiler and linker flags (stack protector, fortified functions, read-only
# relocations, immediate binding); CMake takes them from the environment when it first
# configures a build folder.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZANDREL_BUILD_TESTS=OFF > /dev/null
. scripts/jobs.sh
cmake --build "$build" --parallel "$(zandrel_jobs 1024)"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB > /dev/null)

mkdir -p dist
rm -f dist/zandrel_*.deb dist/zandrel-sim_*.deb
cp "$build"/packages/*.deb dist/
echo "Packages in dist/:"
ls -l dist/*.deb
