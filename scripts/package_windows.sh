#!/usr/bin/env bash
# Packs the Windows programs of a cross build: the per-user installer (NSIS,
# packaging/windows/kestrova.nsi) and a portable ZIP of the programs.
#
#   scripts/package_windows.sh BUILD_WINDOWS_DIR [OUT_DIR]
#
# BUILD_WINDOWS_DIR is the cross build's folder (its programs in bin/) or a folder that holds
# the programs itself. OUT_DIR (default: BUILD_WINDOWS_DIR/package) receives
#   kestrova-VERSION-windows-x64-setup.exe and kestrova-VERSION-windows-x64-portable.zip.
# The version and the maker name are the build's (CMakeCache.txt), else the project's defaults
# (CMakeLists.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: scripts/package_windows.sh BUILD_WINDOWS_DIR [OUT_DIR]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=${2:-$build/package}
bin=$build
[ -d "$build/bin" ] && bin=$build/bin

# kestrova.ico: the programs' icon, drawn by the build, for the installer and uninstaller.
for f in kestrova.exe kestrova-tray.exe kestrova_tray_win32.dll kestrova.ico; do
  if [ ! -f "$bin/$f" ]; then
    echo "package_windows: $bin/$f is missing (scripts/build_windows.sh builds it)" >&2
    exit 1
  fi
done
if ! command -v makensis >/dev/null; then
  echo "package_windows: makensis is missing (scripts/setup.sh installs nsis)" >&2
  exit 1
fi

version=""
if [ -f "$build/CMakeCache.txt" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
if [ -z "$version" ]; then
  version=$(sed -n 's/^project(kestrova VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
fi
maker=""
if [ -f "$build/CMakeCache.txt" ]; then
  maker=$(sed -n 's/^KESTROVA_MAKER_NAME:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
if [ -z "$maker" ]; then
  maker=$(sed -n 's/^set(KESTROVA_MAKER_NAME "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
name=kestrova-$version-windows-x64

# What ships: the programs, the tray facility module and any DLL beside them that a program
# or the module imports (a build folder may hold test programs and their DLLs too).
stage=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
shipped=(kestrova.exe kestrova-tray.exe kestrova_tray_win32.dll)
for f in "${shipped[@]}"; do
  cp "$bin/$f" "$stage/$name/"
  if command -v x86_64-w64-mingw32-objdump >/dev/null; then
    for dll in $(x86_64-w64-mingw32-objdump -p "$bin/$f" | sed -n 's/^\tDLL Name: //p'); do
      [ -f "$bin/$dll" ] && cp "$bin/$dll" "$stage/$name/"
    done
  fi
done
cp "$root/LICENSE" "$stage/$name/LICENSE.txt"
# The debugging information (the line tables of scripts/build_windows.sh, or a full -g) stays in
# the build.
strip=x86_64-w64-mingw32-strip
if command -v "$strip" >/dev/null; then
  for f in "$stage/$name"/*.exe "$stage/$name"/*.dll; do "$strip" --strip-debug "$f"; done
fi

makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DMAKER="$maker" \
  -DBIN_DIR="$stage/$name" -DOUT_FILE="$out/$name-setup.exe" -DICON="$bin/kestrova.ico" \
  "$root/packaging/windows/kestrova.nsi"

# The ZIP: one folder with the programs, their DLLs and the licence; the data goes where the
# installed programs keep it (%LOCALAPPDATA%), so the folder may lie anywhere.
rm -f "$out/$name-portable.zip"
(cd "$stage" && python3 -m zipfile -c "$out/$name-portable.zip" "$name")
echo "package_windows: $out/$name-setup.exe"
echo "package_windows: $out/$name-portable.zip"
