#!/usr/bin/env bash
# Builds the Debian packages kestrova, kestrova-tray and kestrova-local-server: a Release
# build without tests, compiled with the distribution's flags (dpkg-buildflags: hardening,
# optimisation), installed below /usr, packed by CPack. The .deb files land in
# BUILD_DIR/packages.
#
# usage: scripts/package_deb.sh [BUILD_DIR]   (default: build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-deb}

scripts/setup.sh run deb >/dev/null
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

launcher=()
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# The distribution's flags carry the optimisation level; Release adds only NDEBUG.
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DKESTROVA_BUILD_TESTS=OFF \
  -DKESTROVA_WERROR=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
cmake --build "$dir"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB -B "$PWD/packages")
rm -rf "$dir/packages/_CPack_Packages"
ls -l "$dir"/packages/*.deb
