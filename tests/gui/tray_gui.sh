#!/bin/sh
# The tray on a real (virtual) desktop: Xvfb with either an XEmbed tray host (trayer) or a
# StatusNotifierWatcher and a notification daemon on a private D-Bus session
# (python3-dbusmock), both from desktop.sh. Exits 77 (skipped) with a message when a tool is
# missing; every wait is bounded.
#   tray_gui.sh BIN_DIR xembed|sni|xembed-late|sni-late|none
# The -late modes start the tray on a desktop without a tray host and the host a few seconds
# after it: the tray waits, then shows its icon and runs on as in the plain mode. "none" has
# only a notification daemon: the tray, its wait shortened, says so in a notification and ends.
set -u
bin=$1
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/desktop.sh"
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
case $mode in
  xembed | sni) host=$mode desktop=$mode ;;
  xembed-late) host=xembed desktop=bare ;;
  sni-late) host=sni desktop=notices ;;
  none) host="" desktop=notices ;;
  *) fail "unknown mode $mode" ;;
esac
missing=$(desktop_missing "$desktop")
[ -z "$missing" ] && [ -n "$host" ] && missing=$(desktop_missing "$host")
[ -z "$missing" ] || skip "$missing"
command -v xprop >/dev/null 2>&1 || skip "xprop is missing"
[ -e "$bin/libkestrova_tray_qt.so" ] || skip "the tray module was not built (Qt 6 missing)"

work=$(mktemp -d)
cleanup() {
  desktop_cleanup
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
desktop_start "$desktop" >"$work/desktop.err" || fail "$(cat "$work/desktop.err")"

# In a sanitizer build the leak check ends the tray; the libraries' own keepsakes are no
# leak of ours.
LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS

if [ "$mode" = none ]; then
  # The launcher as the desktop starts it, in German; a coordination server that refuses every
  # connection, so nothing leaves the machine.
  "$bin/kestrova" --server http://127.0.0.1:9 language de >/dev/null || fail "no language set"
  KESTROVA_TEST_NOTIFICATION_AREA_WAIT=2 timeout 60 "$bin/kestrova-tray" \
    >"$work/tray.out" 2>"$work/tray.err"
  status=$?
  [ "$status" = 1 ] || fail "status $status without a notification area: $(cat "$work/tray.err")"
  last=$(tail -n 1 "$work/tray.err")
  [ "$last" = "kestrova-tray: No notification area (system tray) is available on this desktop." ] ||
    fail "the end says: $(cat "$work/tray.err")"
  # App name, no id to replace, the application's icon, the title, the German text that
  # names what to do.
  grep -q 'Notify "Kestrova" 0 "[^"][^"]*" "Kestrova" "Kestrova kann sein Symbol nicht zeigen: ' \
    "$work/notify.log" || fail "no notification of the missing area: $(cat "$work/notify.log")"
  grep -q 'systemctl --user enable --now kestrova.service' "$work/notify.log" ||
    fail "the notification does not name the user service: $(cat "$work/notify.log")"
  echo "ok: $mode"
  exit 0
fi

# A coordination server that refuses every connection: nothing leaves the machine.
"$bin/kestrova" --server http://127.0.0.1:9 tray >"$work/tray.out" 2>"$work/tray.err" &
tray=$!
desktop_track "$tray"

version=$("$bin/kestrova" --version)

if [ "$host" != "$mode" ]; then
  # No tray host yet: the tray waits (no icon, no notice) until one comes.
  sleep 3
  kill -0 "$tray" 2>/dev/null || fail "the tray ended without waiting: $(cat "$work/tray.err")"
  ! grep -q ' Notify ' "$work/notify.log" 2>/dev/null ||
    fail "a notice before the icon: $(cat "$work/notify.log")"
  # A watcher that is on the bus before it knows its host: the tray, which looks once a
  # second, sees it half ready at least once and must still take it once it is.
  desktop_add_host "$host" slow >"$work/desktop.err" || fail "$(cat "$work/desktop.err")"
fi

if [ "$host" = sni ]; then
  wait_for 200 grep -q RegisterStatusNotifierItem "$work/watcher.log" ||
    fail "the item did not register: $(cat "$work/tray.err")"
  # The start notice: app name, no id to replace, the application's icon by its name, the
  # title, the text.
  wait_for 200 grep -q 'Notify "Kestrova" 0 "[^"][^"]*" "Kestrova" "The client is running\.' \
    "$work/notify.log" || fail "no start notification titled \"Kestrova\": $(cat "$work/notify.log")"
  service=$(sed -n 's/.*RegisterStatusNotifierItem "\([^"]*\)".*/\1/p' "$work/watcher.log" | head -n 1)
  [ -n "$service" ] || fail "no item name in: $(cat "$work/watcher.log")"
  case $service in
    /*) path=$service; service=$(sed -n 's/^[0-9.]* \([^ ]*\) RegisterStatusNotifierItem.*/\1/p' "$work/watcher.log" | head -n 1) ;;
    *) path=/StatusNotifierItem ;;
  esac
  # The notice follows the first refresh, and the menu rebuild that the refresh asked for
  # comes before it on the tray's GUI thread: the menu shows a fresh installation whose
  # server refused the status request.
  /usr/bin/python3 "$here/menu_layout.py" "$service" "$path" >"$work/menu.txt" 2>&1 ||
    fail "no menu layout: $(cat "$work/menu.txt")"
  cat >"$work/menu.expected" <<MENU
Coordination server: not reachable [disabled]
Loading status …
Measurement quality: no current station yet [disabled]
Setup: 0/10 · about 10 minutes remaining · no message stored yet [disabled]
Server last reached: – · next message in 0 s [disabled]
Version $version is current [disabled]
Open map
Open report history
Statistics
Export report archive
  CSV
  TXT
Open guide
About
Create diagnostics package
Send error report by email
Language / Sprache
  Deutsch [radio off]
  English [radio on]
Quit
MENU
  diff -u "$work/menu.expected" "$work/menu.txt" >"$work/menu.diff" ||
    fail "the menu differs: $(cat "$work/menu.diff")"
else
  visible_windows() { xdotool search --onlyvisible --classname kestrova 2>/dev/null; }
  is_tooltip() { xprop -id "$1" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP; }
  # The icon is the small window that trayer embeds.
  find_icon() {
    for w in $(visible_windows); do
      eval "$(xdotool getwindowgeometry --shell "$w")"
      if [ "$WIDTH" -le 64 ]; then
        icon=$w icon_box="$X $Y $WIDTH $HEIGHT"
        return 0
      fi
    done
    return 1
  }
  # Without a notification service on the bus the start notice is Qt's balloon, a
  # tooltip window.
  find_balloon() {
    for w in $(visible_windows); do is_tooltip "$w" && return 0; done
    return 1
  }
  # The menu is the one further window of the tray that is neither the icon nor a tooltip.
  find_menu() {
    for w in $(visible_windows); do
      [ "$w" = "$icon" ] && continue
      is_tooltip "$w" && continue
      menu=$w
      return 0
    done
    return 1
  }
  # Counts the menu's text rows in a screenshot until all sixteen entries are painted.
  menu_rows() {
    xwd -root -silent >"$work/menu.xwd" || return 1
    rows=$(/usr/bin/python3 "$here/xwd_image.py" rows "$work/menu.xwd" $menu_box)
    [ "${rows%% *}" = 16 ]
  }
  # The icon as drawn for a server that refused the status: the dark ground and the grey
  # needle.
  icon_colours() {
    xwd -root -silent >"$work/icon.xwd" || return 1
    colours=$(/usr/bin/python3 "$here/xwd_image.py" colours "$work/icon.xwd" $icon_box)
    echo "$colours" | grep -q '^#10233e ' && echo "$colours" | grep -q '^#8a96a8 '
  }

  icon="" menu="" rows="" colours=""
  wait_for 200 find_icon || fail "no embedded icon window: $(cat "$work/tray.err")"
  # The notice comes after the first refresh; waiting for it keeps it from opening over the
  # menu later.
  wait_for 200 find_balloon || fail "no start notice (Qt's balloon) was shown"

  set -- $icon_box
  xdotool mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 3
  wait_for 100 find_menu || fail "no menu window opened after a right click on the icon at $icon_box"
  eval "$(xdotool getwindowgeometry --shell "$menu")"
  # Inside the menu's one-pixel frame.
  menu_box="$((X + 2)) $((Y + 2)) $((WIDTH - 4)) $((HEIGHT - 4))"
  wait_for 100 menu_rows ||
    fail "the menu (${WIDTH}x$HEIGHT at $X,$Y) does not show sixteen rows: $rows"

  # Escape closes the menu (it holds the keyboard); the pointer leaves first so that no
  # hover text covers the icon afterwards.
  xdotool mousemove 10 590
  xdotool key Escape
  wait_for 50 sh -c "! xwininfo -id $menu 2>/dev/null | grep -q IsViewable" ||
    fail "Escape did not close the menu"
  wait_for 100 icon_colours || fail "the icon at $icon_box is not drawn as expected: $colours"
fi

kill -INT "$tray"
tries=30
while kill -0 "$tray" 2>/dev/null && [ $tries -gt 0 ]; do sleep 0.1; tries=$((tries - 1)); done
kill -0 "$tray" 2>/dev/null && fail "Ctrl+C did not end the tray within 3 seconds"
wait "$tray"
status=$?
[ "$status" = 130 ] || fail "status $status after Ctrl+C: $(cat "$work/tray.err")"
echo "ok: $mode"
