#!/usr/bin/env bash
# Configures and builds into the folder given as $1 (default: build); further arguments go to
# CMake's configure step. Warnings are errors here (KESTROVA_WERROR=ON) unless an argument
# says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
launcher=()
# Rebuilds after a change, or of several work trees of the same sources, reuse what ccache
# already compiled.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths inside the tree are hashed relative to the build folder, so that build folders of
  # the same depth (build, build-bench) share what they compiled alike.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  # The test program's precompiled header: ccache uses it only when told that its macros and
  # times need not be hashed.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
fi
# The default build type, RelWithDebInfo, with line tables only (-g1): backtraces and profiles
# still name files and lines, and the build takes about a quarter less time than with full
# debugging information (-g). A debugger's session wants a Debug build; an argument given here
# replaces this one.
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" -DKESTROVA_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "$@"
cmake --build "$dir"
