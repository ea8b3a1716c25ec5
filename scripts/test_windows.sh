#!/usr/bin/env bash
# The Windows build under Wine: the unit tests of the cross build (kestrova_windows_tests.exe)
# in a fresh WINEPREFIX, the programs' resources read back with wrestool
# (tests/windows/resources_test.py), then the process tests of kestrova.exe and
# kestrova-tray.exe against the native local coordination server of a Linux build
# (tests/windows/process_test.py).
#
# usage: scripts/test_windows.sh BUILD_WINDOWS_DIR LINUX_BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: scripts/test_windows.sh BUILD_WINDOWS_DIR LINUX_BUILD_DIR" >&2
  exit 2
fi
windows_bin=$(cd "$1/bin" && pwd)
linux_bin=$(cd "$2/bin" && pwd)

wine=${WINE:-}
for candidate in /usr/lib/wine/wine64 /usr/lib/x86_64-linux-gnu/wine/wine64 "$(command -v wine64 || true)"; do
  [ -z "$wine" ] && [ -n "$candidate" ] && [ -x "$candidate" ] && wine=$candidate
done
if [ -z "$wine" ]; then
  echo "test_windows: wine64 is missing (scripts/build_windows.sh installs it)" >&2
  exit 1
fi
export WINE=$wine

prefix=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-wine-unit.XXXXXX")
cleanup() {
  WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY

# Left out under Windows, each for a reason of the test, not of the code:
# - FileUriTest.EncodesEachSegment, HtmlTest.FileUrlsOfAbsoluteAndRelativePaths: they expect
#   POSIX paths ("/home/..." is relative on Windows and gains a drive) and build paths from
#   narrow UTF-8 text, which Windows reads in the ANSI code page; WindowsText.FileUrlsOfWindowsPaths
#   covers the Windows forms.
filter='-FileUriTest.EncodesEachSegment:HtmlTest.FileUrlsOfAbsoluteAndRelativePaths'
echo "test_windows: unit tests under $wine"
(cd "$windows_bin" && "$wine" ./kestrova_windows_tests.exe --gtest_brief=1 --gtest_filter="$filter")

# The icon, version and manifest, as Explorer and the Start menu read them.
echo "test_windows: resources of the programs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$1/CMakeCache.txt")
maker=$(sed -n 's/^KESTROVA_MAKER_NAME:[A-Z]*=//p' "$1/CMakeCache.txt")
python3 tests/windows/resources_test.py "$version" "$maker" "$windows_bin/kestrova.ico" \
  "$windows_bin/kestrova.exe" "$windows_bin/kestrova-tray.exe"

echo "test_windows: process tests"
python3 tests/windows/process_test.py "$windows_bin" "$linux_bin" "$maker"
