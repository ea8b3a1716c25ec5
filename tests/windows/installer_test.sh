#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix: scripts/package_windows.sh builds the
# installer and the portable ZIP, the installer's icon, version and manifest are read back
# (tests/windows/resources_test.py), then the installer runs silently (/S) and is checked: the
# files in %LOCALAPPDATA%\Programs\Kestrova, the installed kestrova.exe --version, the
# Start-menu entry, the start at login, the kestrova: protocol's command (quoted), the entry
# of the uninstaller; while a tray runs (its mutex held) neither installer nor uninstaller
# touches anything. The silent uninstall run as "Apps" or a deployment tool runs it (the
# registered QuietUninstallString, waited for) ends with status 2 and removes nothing while a
# tray runs or an installed program is in use, and otherwise removes all of it, the program
# folder with the uninstaller included, with status 0, keeping the user's data and identity;
# installed again, `uninstall.exe /S /DELETEDATA` removes those too.
#
#   installer_test.sh [BUILD_WINDOWS_DIR]
# BUILD_WINDOWS_DIR is the cross build (its programs in bin/); without it, stand-in programs
# that only answer --version are compiled here, with the real tray facility module.
# Exits 77 (skipped) when Wine or makensis is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
wine=${WINE:-/usr/lib/wine/wine64}
wineserver=${wine%/*}/wineserver
[ -x "$wine" ] || skip "no Wine loader at $wine"
command -v makensis >/dev/null || skip "makensis is missing"

work=$(mktemp -d)
cleanup() {
  [ -n "${WINEPREFIX:-}" ] && "$wineserver" -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
started=$(date +%s)

if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
else
  build=$work/build
  mkdir -p "$build"
  version=$(sed -n 's/^project(kestrova VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  cxx=x86_64-w64-mingw32-g++-posix
  command -v "$cxx" >/dev/null || skip "$cxx is missing"
  cat >"$work/standin.cpp" <<EOF
#include <cstdio>
#include <cstring>
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) std::puts("$version");
  return 0;
}
EOF
  "$cxx" -O2 -static -o "$build/kestrova.exe" "$work/standin.cpp" || fail "no stand-in"
  cp "$build/kestrova.exe" "$build/kestrova-tray.exe"
  "$cxx" -std=c++20 -O2 -I"$root" -shared -static -o "$build/kestrova_tray_win32.dll" \
    "$root/kestrova/tray/win32/win32_facility.cpp" -lshell32 -luser32 -lgdi32 ||
    fail "the facility module does not compile"
  # The icon as the Windows build draws it (packaging/windows/resources.cmake).
  c++ -std=c++20 -O2 -I"$root" -o "$work/icon-png" "$root/tools/icon_png/icon_png.cpp" \
    "$root/kestrova/tray/icon.cpp" -lz || fail "the icon tool does not compile"
  "$work/icon-png" --ico "$build/kestrova.ico" 16 20 24 32 40 48 64 256 || fail "no icon"
fi
[ -n "$version" ] || version=$(sed -n 's/^project(kestrova VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
maker=$(sed -n 's/^KESTROVA_MAKER_NAME:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
[ -n "$maker" ] || maker=$(sed -n 's/^set(KESTROVA_MAKER_NAME "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")
icon=$build/kestrova.ico
[ -d "$build/bin" ] && icon=$build/bin/kestrova.ico

"$root/scripts/package_windows.sh" "$build" "$work/package" >"$work/package.log" 2>&1 ||
  fail "packaging failed: $(cat "$work/package.log")"
name=kestrova-$version-windows-x64
setup=$work/package/$name-setup.exe
zip=$work/package/$name-portable.zip
[ -f "$setup" ] || fail "no $setup"
# Its icon, version and manifest, as Explorer reads them (wrestool, from icoutils).
python3 "$here/resources_test.py" --installer "$version" "$maker" "$icon" "$setup" \
  >"$work/resources.log" 2>&1 || fail "the installer's resources: $(grep -v '^ok' "$work/resources.log")"
echo "ok: the installer's icon, version and manifest"

# The ZIP: one folder with the programs, the module and the licence.
listing=$(python3 -m zipfile -l "$zip" | awk 'NR > 1 { print $1 }' | sort | tr '\n' ' ')
for f in kestrova.exe kestrova-tray.exe kestrova_tray_win32.dll LICENSE.txt; do
  case " $listing " in *" $name/$f "*) ;; *) fail "$f is not in the ZIP: $listing" ;; esac
done
echo "ok: the portable ZIP holds the programs"

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No desktop: a silent installer opens no window.
unset DISPLAY WAYLAND_DISPLAY
"$wine" wineboot -i >"$work/boot.log" 2>&1 || fail "wineboot: $(cat "$work/boot.log")"
echo "wine prefix made: $(($(date +%s) - started)) s"

user=$(ls "$WINEPREFIX/drive_c/users" | grep -vx Public | head -n 1)
profile=$WINEPREFIX/drive_c/users/$user
programs=$profile/AppData/Local/Programs/Kestrova
data=$profile/AppData/Local/$maker/Kestrova
# The identity's registry copy, named by the maker as the data folder is.
identity_key="HKCU\\Software\\$maker\\Kestrova"
start_menu="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
[ -d "$profile/AppData/Local" ] || fail "no AppData\\Local in the prefix: $(ls "$profile")"
win_programs='C:\users\'"$user"'\AppData\Local\Programs\Kestrova'

# Runs a Windows program and waits until it and everything it started have ended (the
# uninstaller copies itself away and runs from there).
run() {
  "$wine" "$@"
  local status=$?
  "$wineserver" -w
  return $status
}
# The value of a registry entry as `reg query` prints it, or nothing.
reg_value() {
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$3 *REG_[A-Z_]* *//p"
}
reg_default() {
  "$wine" reg query "$1" /ve 2>/dev/null | tr -d '\r' | sed -n 's/^ *([^)]*) *REG_[A-Z_]* *//p'
}
key_exists() { "$wine" reg query "$1" >/dev/null 2>&1; }

install() {
  run "$setup" /S || fail "the installer ended with status $?"
  for f in kestrova.exe kestrova-tray.exe kestrova_tray_win32.dll LICENSE.txt uninstall.exe; do
    [ -f "$programs/$f" ] || fail "$f is not installed: $(ls "$programs" 2>&1)"
  done
}

# A running tray holds its mutex; the installer then replaces nothing (silent: status 2). The
# holder takes the mutex by the name the tray uses.
cat >"$work/hold_mutex.cpp" <<'CPP'
#include <windows.h>

#include <cstdio>

#include "kestrova/tray/instance_lock.hpp"

// Holds the tray's mutex until its standard input ends.
int main() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kestrova::tray::TRAY_MUTEX_NAME);
  if (mutex == nullptr) return 1;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  CloseHandle(mutex);
  return 0;
}
CPP
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -I"$root" -static -o "$work/hold_mutex.exe" \
  "$work/hold_mutex.cpp" || fail "the mutex holder does not compile"
mkfifo "$work/hold.in"
hold() {
  # The holder's output of an earlier hold goes first: its "held" would be read before this
  # holder has even opened its output, and the mutex taken for held when it is not yet.
  rm -f "$work/hold.out"
  "$wine" "$work/hold_mutex.exe" <"$work/hold.in" >"$work/hold.out" 2>&1 &
  exec 4>"$work/hold.in"
  local tries=300
  until grep -q held "$work/hold.out" 2>/dev/null; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || fail "the mutex holder did not start: $(cat "$work/hold.out")"
    sleep 0.1
  done
}
release() {
  exec 4>&-
  "$wineserver" -w
}

hold
"$wine" "$setup" /S
status=$?
[ "$status" = 2 ] || fail "the installer ended with status $status while the tray ran"
[ ! -e "$programs" ] || fail "the installer installed while the tray ran"
release
echo "ok: the installer waits for a running tray to quit (silent: status 2)"

install
echo "ok: the silent installer puts the programs into AppData\\Local\\Programs\\Kestrova"
python3 "$here/resources_test.py" --installer "$version" "$maker" "$icon" "$programs/uninstall.exe" \
  >"$work/resources.log" 2>&1 ||
  fail "the uninstaller's resources: $(grep -v '^ok' "$work/resources.log")"
echo "ok: the uninstaller's icon, version and manifest"

answer=$("$wine" "$programs/kestrova.exe" --version 2>"$work/version.err" | tr -d '\r')
[ "$answer" = "$version" ] ||
  fail "kestrova.exe --version answered \"$answer\": $(cat "$work/version.err")"
echo "ok: the installed kestrova.exe runs: $answer"

[ -f "$start_menu/Kestrova.lnk" ] || fail "no Start-menu entry: $(ls "$start_menu")"
echo "ok: the Start-menu entry"

run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
autostart=$(reg_value "$run_key" Kestrova Kestrova)
[ "$autostart" = "\"$win_programs\\kestrova-tray.exe\"" ] || fail "the Run value is: $autostart"
echo "ok: the tray starts at login: $autostart"

command=$(reg_default 'HKCU\Software\Classes\kestrova\shell\open\command')
[ "$command" = "\"$win_programs\\kestrova-tray.exe\" \"%1\"" ] ||
  fail "the protocol command is: $command"
key_exists 'HKCU\Software\Classes\kestrova' && [ -n "$("$wine" reg query 'HKCU\Software\Classes\kestrova' /v 'URL Protocol' 2>/dev/null | grep 'URL Protocol')" ] ||
  fail "the kestrova key is no URL protocol"
echo "ok: kestrova: links: $command"

uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrova'
quiet=$(reg_value "$uninstall_key" QuietUninstallString QuietUninstallString)
[ "$quiet" = "\"$win_programs\\uninstall.exe\" /S _?=$win_programs" ] ||
  fail "QuietUninstallString is: $quiet"
[ "$(reg_value "$uninstall_key" DisplayVersion DisplayVersion)" = "$version" ] ||
  fail "the entry under Apps names another version"
echo "ok: the uninstaller's entry"

# The user's data and the identity's registry copy, as the programs leave them.
mkdir -p "$data"
echo '{}' >"$data/config.json"
"$wine" reg add "$identity_key" /v s6D3A91b /d 00000000-0000-4000-8000-000000000000 /f \
  >/dev/null 2>&1 || fail "cannot write the identity"

# Runs a registered command line the way "Apps" and deployment tools do: the value read from
# the registry, started as it stands (CreateProcessW) and waited for; its exit code is this
# program's.
cat >"$work/run_registered.cpp" <<'CPP'
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 100;
  wchar_t value[4096];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, argv[1], argv[2], RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    std::fputs("no such value\n", stderr);
    return 101;
  }
  std::wstring command = value;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fputs("cannot start it\n", stderr);
    return 102;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 103;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
CPP
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -municode -static -o "$work/run_registered.exe" \
  "$work/run_registered.cpp" || fail "the runner of registered commands does not compile"
quiet_uninstall() {
  "$wine" "$work/run_registered.exe" 'Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrova' \
    QuietUninstallString 2>"$work/uninstall.err"
}
# What Wine or the runner said on the last quiet uninstall, for a failure's message.
said() { [ -s "$work/uninstall.err" ] && printf ' (%s)' "$(tr '\n' ' ' <"$work/uninstall.err")"; }
left_alone() {
  [ -f "$programs/kestrova.exe" ] && [ -f "$programs/kestrova-tray.exe" ] &&
    [ -f "$programs/uninstall.exe" ] && key_exists "$uninstall_key" &&
    key_exists 'HKCU\Software\Classes\kestrova'
}

gone() {
  [ ! -e "$programs" ] || fail "the program folder is left: $(ls "$programs")"
  [ ! -e "$start_menu/Kestrova.lnk" ] || fail "the Start-menu entry is left"
  key_exists 'HKCU\Software\Classes\kestrova' && fail "the kestrova: protocol key is left"
  [ -z "$(reg_value "$run_key" Kestrova Kestrova)" ] || fail "the Run value is left"
  key_exists "$uninstall_key" && fail "the uninstaller's entry is left"
  return 0
}
hold
quiet_uninstall
status=$?
release
[ "$status" = 2 ] || fail "the registered quiet uninstall ended with status $status while the tray ran$(said)"
left_alone || fail "the uninstaller removed something while the tray ran: $(ls "$programs" 2>&1)"
echo "ok: the registered quiet uninstall removes nothing while the tray runs (status 2)"

# An installed program in use: kestrova.exe waiting for a server that never answers.
/usr/bin/python3 "$here/../stand_ins/silent_server.py" >"$work/silent.port" &
silent=$!
tries=100
until [ -s "$work/silent.port" ]; do
  tries=$((tries - 1))
  [ $tries -gt 0 ] || fail "the silent server did not start"
  sleep 0.1
done
"$wine" "$programs/kestrova.exe" --server "http://127.0.0.1:$(head -n 1 "$work/silent.port")" \
  register >/dev/null 2>&1 &
in_use=$!
tries=300
until grep -q connected "$work/silent.port"; do
  tries=$((tries - 1))
  [ $tries -gt 0 ] || fail "the installed kestrova.exe did not start"
  sleep 0.1
done
quiet_uninstall
status=$?
kill -INT "$in_use" 2>/dev/null
wait "$in_use" 2>/dev/null
kill "$silent" 2>/dev/null
[ "$status" = 2 ] || fail "the registered quiet uninstall ended with status $status while kestrova.exe ran$(said)"
left_alone || fail "the uninstaller removed something while kestrova.exe ran: $(ls "$programs" 2>&1)"
echo "ok: the registered quiet uninstall removes nothing while kestrova.exe runs (status 2)"

quiet_uninstall || fail "the registered quiet uninstall ended with status $?$(said)"
# The uninstaller's own file goes once it has ended, removed by a copy of it.
"$wineserver" -w
gone
[ -f "$data/config.json" ] || fail "the silent uninstaller removed the user's data"
key_exists "$identity_key" || fail "the silent uninstaller removed the identity"
echo "ok: the registered quiet uninstall removes the programs, the uninstaller, entries and" \
  "keys (status 0), and keeps the data"

install
run "$programs/uninstall.exe" /S /DELETEDATA || fail "the uninstaller ended with status $?"
gone
[ ! -e "$data" ] || fail "/DELETEDATA left the data: $(ls "$data")"
key_exists "$identity_key" && fail "/DELETEDATA left the identity"
echo "ok: with /DELETEDATA the uninstaller removes the data and the identity too"
echo "installer_test: $(($(date +%s) - started)) s"
