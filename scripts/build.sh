#!/usr/bin/env bash
# Configures and builds into the folder given as $1 (default: build); further arguments go to
# CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
launcher=()
# Rebuilds after a change, or of several work trees of the same sources, reuse what ccache
# already compiled.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@"
cmake --build "$dir"
