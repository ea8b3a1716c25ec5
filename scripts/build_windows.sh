#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 (cmake/mingw-w64.cmake): kestrova.exe,
# kestrova-tray.exe and the unit tests, each linked statically with the C++ runtime,
# winpthread and zlib, so that nothing but Windows' own DLLs is needed beside them; then the
# per-user installer and the portable ZIP (scripts/package_windows.sh, into DIR/package). Installs
# the Debian packages it needs first (scripts/setup.sh windows: the cross compiler, zlib for
# MinGW-w64, the GoogleTest sources, NSIS, Wine for the tests, the build machine's compiler and
# zlib for the icon tool, icoutils for reading resources back) when they are missing.
#
# usage: scripts/build_windows.sh [DIR] [cmake args]   (DIR default: build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}
shift || true

scripts/setup.sh run windows

launcher=()
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
# Line tables only in the default build type, as scripts/build.sh has it.
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DKESTROVA_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "$@"
cmake --build "$dir"
scripts/package_windows.sh "$dir"
