#!/usr/bin/env bash
# Compiles the Windows sources with the MinGW-w64 cross compiler (syntax only, warnings as
# errors), so that code built only on Windows does not rot on a Linux machine: the Windows
# platform layer, and the tray, whose Windows branches (the named instance mutex, the
# module's .dll name) are chosen at run time.
#
# usage: scripts/check_windows.sh [BUILD_DIR]
# BUILD_DIR (default: build) is a configured build folder; its generated/ folder holds
# kestrova/build_settings.hpp.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cxx=x86_64-w64-mingw32-g++-posix

sources=(
  # what kestrova_platform is made of on Windows (kestrova/CMakeLists.txt)
  kestrova/platform/common.cpp
  kestrova/platform/windows.cpp
  kestrova/platform/windows_socket.cpp
  kestrova/platform/windows_stop.cpp
  # the tray
  kestrova/tray/icon.cpp
  kestrova/tray/instance_lock.cpp
  kestrova/tray/tray_app.cpp
  # the tray facility module on Windows
  kestrova/tray/win32/win32_facility.cpp
)

if ! command -v "$cxx" >/dev/null; then
  echo "check_windows: $cxx is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$build/generated/kestrova/build_settings.hpp" ]; then
  echo "check_windows: $build is not configured (scripts/build.sh $build)" >&2
  exit 1
fi

# The header-only libraries come from the Linux system's /usr/include; that folder as a
# whole would hide MinGW's own C library headers, so only these are made visible.
include=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-mingw.XXXXXX")
trap 'rm -rf "$include"' EXIT
ln -s /usr/include/nlohmann "$include/nlohmann"

# The project's warning flags (kestrova_warnings in the top CMakeLists.txt).
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  -Wno-sign-conversion -Wno-missing-field-initializers -Werror
  -I. -I"$build/generated" -isystem "$include")

status=0
for source in "${sources[@]}"; do
  echo "check_windows: $source"
  "$cxx" "${flags[@]}" "$source" || status=1
done
exit "$status"
