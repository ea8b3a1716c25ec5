#!/usr/bin/env bash
# The Windows tray facility under Wine on a virtual desktop with an XEmbed tray (Xvfb and
# trayer, from tests/gui/desktop.sh): tests/windows/tray_driver.exe loads the facility module,
# shows the icon and is steered over its standard input. Checked: the icon docked and drawn
# (screenshots), its new image, a left click running the default entry, the menu built on a
# right click with its five entries, a radio entry chosen with the keyboard, the hover text, a
# balloon, the icon added again after the taskbar's "TaskbarCreated" broadcast, and the loop
# ending within a second after stop() and after `interrupted`. With a cross build also
# `kestrova.exe tray`: its icon, its menu and Quit, within a second while a request waits.
#
#   tray_test.sh [DIR]
# DIR holds kestrova_tray_win32.dll and tray_driver.exe from the cross build (and kestrova.exe);
# without it the module and the driver are compiled here with MinGW-w64. SHOTS=FOLDER keeps the screenshots there as PNG files.
# Exits 77 (skipped) when Wine or a desktop tool is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
gui=$root/tests/gui
. "$gui/desktop.sh"
skip() { echo "SKIP: $*"; exit 77; }
fail() {
  echo "FAIL: $*"
  for f in driver.out driver.err; do [ -s "$work/$f" ] && sed "s/^/  $f: /" "$work/$f"; done
  exit 1
}
wine=${WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || skip "no Wine loader at $wine"
missing=$(desktop_missing xembed)
[ -z "$missing" ] || skip "$missing"

work=$(mktemp -d)
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "${WINEPREFIX:-}" ] && "${wine%/*}/wineserver" -k >/dev/null 2>&1
  desktop_cleanup
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
started=$(date +%s)

if [ $# -ge 1 ]; then
  bin=$(cd "$1" && pwd)
else
  bin=$work/bin
  mkdir -p "$bin"
  cxx=x86_64-w64-mingw32-g++-posix
  command -v "$cxx" >/dev/null || skip "$cxx is missing"
  flags=(-std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wno-missing-field-initializers -Werror -I"$root" -static -static-libgcc -static-libstdc++)
  "$cxx" "${flags[@]}" -shared -o "$bin/kestrova_tray_win32.dll" \
    "$root/kestrova/tray/win32/win32_facility.cpp" -lshell32 -luser32 -lgdi32 ||
    fail "the facility module does not compile"
  "$cxx" "${flags[@]}" -o "$bin/tray_driver.exe" "$here/tray_driver.cpp" \
    "$root/kestrova/tray/icon.cpp" -lshell32 -luser32 || fail "the driver does not compile"
fi
for f in kestrova_tray_win32.dll tray_driver.exe; do
  [ -f "$bin/$f" ] || fail "$bin/$f is missing"
done

desktop_start xembed >"$work/desktop.err" || fail "$(cat "$work/desktop.err")"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot -i >"$work/boot.log" 2>&1 || fail "wineboot: $(cat "$work/boot.log")"
echo "wine prefix made: $(($(date +%s) - started)) s"

shot() {
  xwd -root -silent >"$work/$1.xwd" || return 1
  if [ -n "${SHOTS:-}" ]; then
    mkdir -p "$SHOTS"
    /usr/bin/python3 "$gui/xwd_image.py" png "$work/$1.xwd" 0 0 800 600 "$SHOTS/$1.png"
  fi
}
colours() { /usr/bin/python3 "$gui/xwd_image.py" colours "$work/$1.xwd" $tray_box; }
# Whether the last screenshot shows at least $2 pixels of colour $1 in the tray.
shows() { [ "$(colours "$3" | sed -n "s/^$1 //p")" -ge "$2" ] 2>/dev/null; }
# Its lines end in CR LF, as a Windows program writes them.
said() { tr -d '\r' <"$work/driver.out"; }
reported() { said | grep -qx "$1"; }
# Wine's drive Z: is the root folder.
winepath_of() { echo "Z:$1" | tr / '\\'; }
# The icon is the small window that trayer embeds.
find_icon() {
  for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -le 32 ] && [ "$X" -ge 680 ] && [ "$X" -lt 800 ] && [ "$Y" -lt 32 ]; then
      icon_x=$((X + WIDTH / 2)) icon_y=$((Y + HEIGHT / 2))
      return 0
    fi
  done
  return 1
}

# trayer's panel, 120 x 32 at the top right (desktop.sh).
tray_box="680 0 120 32"
mkfifo "$work/in"
"$wine" "$bin/tray_driver.exe" "$(winepath_of "$bin/kestrova_tray_win32.dll")" <"$work/in" \
  >"$work/driver.out" 2>"$work/driver.err" &
driver=$!
desktop_track "$driver"
exec 3>"$work/in"
send() { echo "$*" >&3; }

wait_for 900 reported ready || fail "the driver did not start"
# The ground of the icon, #10233e, fills most of a 16-pixel icon.
docked() { shot icon && shows '#10233e' 150 icon; }
wait_for 100 docked || fail "no icon in the tray: $(colours icon | head -n 5)"
echo "ok: the icon is docked"

send green
# The needle and dot, #56d28b, blend with the ground at 16 pixels: pixels clearly green.
greenish() {
  colours "$1" | while read -r colour count; do
    r=$((16#${colour:1:2})) g=$((16#${colour:3:2})) b=$((16#${colour:5:2}))
    [ $g -ge $((r + 60)) ] && [ $g -ge $((b + 30)) ] && echo "$count"
  done | awk '{ n += $1 } END { print n + 0 }'
}
green() { shot green && [ "$(greenish green)" -ge 4 ]; }
wait_for 50 green || fail "the icon did not turn green: $(colours green | head -n 5)"
echo "ok: the icon changes its image"

icon_x="" icon_y=""
wait_for 50 find_icon || fail "no embedded icon window"
xdotool mousemove "$icon_x" "$icon_y" click 1
wait_for 50 reported activated || fail "a left click on the icon did not run the default entry"
echo "ok: a left click runs the default entry"

# The menu: the tallest visible window of more than icon size below the tray (a balloon may
# show as well).
find_menu() {
  local tallest=0
  menu_box=""
  for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -gt 64 ] && [ "$WIDTH" -lt 800 ] && [ "$Y" -ge 0 ] && [ "$HEIGHT" -gt 40 ] &&
      [ "$HEIGHT" -lt 600 ] && [ "$HEIGHT" -gt "$tallest" ]; then
      tallest=$HEIGHT
      menu_box="$((X + 3)) $((Y + 3)) $((WIDTH - 6)) $((HEIGHT - 6))"
    fi
  done
  [ -n "$menu_box" ]
}
menu_rows() {
  find_menu && shot menu || return 1
  rows=$(/usr/bin/python3 "$gui/xwd_image.py" rows "$work/menu.xwd" $menu_box)
  [ "${rows%% *}" = 5 ]
}
menu_box="" rows=""
xdotool mousemove "$icon_x" "$icon_y" click 3
wait_for 50 reported menu || fail "a right click on the icon built no menu"
wait_for 50 find_menu || fail "no menu window after a right click"
wait_for 50 menu_rows || fail "the menu at $menu_box does not show five rows: $rows"
# From the end: Quit, then the language sub-menu, opened; its first entry.
xdotool key Up Up Right Return
wait_for 50 reported "radio de" || fail "the radio entry chosen with the keyboard did not run"
echo "ok: a right click builds the menu; an entry of its sub-menu runs"

# The hover text: a tooltip with its two lines.
find_tip() {
  for w in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -gt 64 ] && [ "$WIDTH" -lt 800 ] && [ "$Y" -ge 24 ] && [ "$HEIGHT" -lt 80 ]; then
      tip_box="$((X + 2)) $((Y + 2)) $((WIDTH - 4)) $((HEIGHT - 4))"
      shot tooltip || return 1
      rows=$(/usr/bin/python3 "$gui/xwd_image.py" rows "$work/tooltip.xwd" $tip_box)
      [ "${rows%% *}" = 2 ] && return 0
    fi
  done
  return 1
}
tip_box=""
# Wine shows it after the pointer has rested over the icon, having moved there.
xdotool mousemove 10 590 sleep 0.3 mousemove "$icon_x" "$icon_y" sleep 0.3 \
  mousemove_relative 1 1 sleep 0.3 mousemove_relative 1 1
wait_for 100 find_tip || fail "no hover text of two lines over the icon (at $tip_box: $rows)"
xdotool mousemove 10 590
echo "ok: the hover text shows its two lines"

send notify "The client is running."
# The balloon: white below the tray, with the title and the text.
balloon() {
  shot balloon &&
    [ "$(/usr/bin/python3 "$gui/xwd_image.py" colours "$work/balloon.xwd" 560 32 240 120 |
      sed -n 's/^#ffffff //p')" -ge 2000 ] 2>/dev/null
}
wait_for 50 balloon || fail "no balloon below the tray"
echo "ok: a notification shows as a balloon"

send hide
wait_for 50 reported hidden || fail "the icon could not be taken away: $(said | tail -n 1)"
gone() { shot hidden && ! shows '#10233e' 50 hidden; }
wait_for 50 gone || fail "the icon stayed in the tray after it was deleted"
send taskbar-created
back() { shot back && shows '#10233e' 150 back; }
wait_for 50 back || fail "the icon did not come back after TaskbarCreated"
echo "ok: the icon is added again when the taskbar is made anew"

send stop
stopped() { said | grep -q '^stopped '; }
wait_for 30 stopped || fail "the loop did not end within 3 seconds of stop()"
ms=$(said | sed -n 's/^stopped //p')
[ "$ms" -lt 1000 ] || fail "the loop took $ms ms to end after stop()"
wait "$driver" || fail "the driver ended with status $?"
echo "ok: stop() ends the loop in $ms ms"

# Again, ended by `interrupted` (Ctrl+C, a termination request), seen through the stop event.
exec 3>&-
: >"$work/driver.out"
"$wine" "$bin/tray_driver.exe" "$(winepath_of "$bin/kestrova_tray_win32.dll")" <"$work/in" \
  >"$work/driver.out" 2>"$work/driver.err" &
driver=$!
desktop_track "$driver"
exec 3>"$work/in"
wait_for 300 reported ready || fail "the driver did not start again"
send interrupt
interrupted() { said | grep -q '^interrupted '; }
wait_for 30 interrupted || fail "the loop did not end within 3 seconds of the interrupt"
ms=$(said | sed -n 's/^interrupted //p')
[ "$ms" -lt 1000 ] || fail "the loop took $ms ms to end after the interrupt"
wait "$driver" || fail "the driver ended with status $?"
echo "ok: an interrupt ends the loop in $ms ms"

# The tray program itself, when the build made it: its grey icon, its menu of sixteen
# entries, and Quit, the last of them, ending the program within a second. Its coordination
# server accepts connections and never answers, so the first status request is still waiting
# when Quit is chosen: Quit cancels it rather than waiting for its time-out. Nothing leaves the
# machine.
if [ -f "$bin/kestrova.exe" ]; then
  exec 3>&-
  /usr/bin/python3 "$here/../stand_ins/silent_server.py" >"$work/silent.port" &
  desktop_track $!
  wait_for 100 test -s "$work/silent.port" || fail "the silent server did not start"
  silent=http://127.0.0.1:$(head -n 1 "$work/silent.port")
  "$wine" "$bin/kestrova.exe" --server "$silent" tray >"$work/tray.out" 2>"$work/tray.err" &
  tray=$!
  desktop_track "$tray"
  wait_for 600 docked || fail "no icon of kestrova.exe tray: $(cat "$work/tray.err")"
  wait_for 50 find_icon || fail "no embedded icon window of kestrova.exe tray"
  shot tray
  xdotool mousemove "$icon_x" "$icon_y" click 3
  menu_box="" rows=""
  wait_for 100 find_menu || fail "no menu of kestrova.exe tray after a right click"
  tray_rows() {
    find_menu && shot tray-menu || return 1
    rows=$(/usr/bin/python3 "$gui/xwd_image.py" rows "$work/tray-menu.xwd" $menu_box)
    [ "${rows%% *}" = 16 ]
  }
  wait_for 30 tray_rows || fail "the tray's menu at $menu_box does not show sixteen rows: $rows"
  quit_at=$(date +%s%N)
  xdotool key Up Return
  tries=50
  while kill -0 "$tray" 2>/dev/null && [ $tries -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
  kill -0 "$tray" 2>/dev/null && fail "Quit did not end kestrova.exe tray within 5 seconds"
  ms=$((($(date +%s%N) - quit_at) / 1000000))
  wait "$tray" || fail "kestrova.exe tray ended with status $?: $(cat "$work/tray.err")"
  [ "$ms" -lt 1000 ] || fail "Quit took $ms ms to end kestrova.exe tray with a request in flight"
  echo "ok: kestrova.exe tray shows its icon and menu; Quit ends it with a request in flight" \
    "(the process with Wine's teardown: $ms ms)"
fi
echo "tray_test: $(($(date +%s) - started)) s"
