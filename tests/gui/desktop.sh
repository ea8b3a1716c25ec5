# A virtual desktop for the tray, sourced by tests/gui/tray_gui.sh and bench/tray_idle.sh:
# Xvfb, a private D-Bus session and a tray host, either an XEmbed system tray (trayer) or a
# StatusNotifierWatcher with a notification daemon (python3-dbusmock). Every wait is bounded.
# The caller sets $work (an empty folder of its own) and calls desktop_cleanup on exit.
#
#   desktop_missing MODE   prints what this machine lacks for MODE, if anything
#   desktop_start MODE     starts the desktop; exports DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME,
#                          XDG_STATE_HOME, XDG_RUNTIME_DIR; returns non-zero with a message.
#                          MODE: xembed (trayer), sni (watcher and notification daemon),
#                          notices (the notification daemon, no tray host), bare (neither)
#   desktop_add_host HOST [slow]
#                          starts a tray host later: xembed (trayer) or sni (the watcher);
#                          "slow": the watcher names its host only two seconds after it is on
#                          the bus, as one still starting up does
#   desktop_track PID      ends PID with the desktop

desktop_pids=""

desktop_track() { desktop_pids="$desktop_pids $1"; }

desktop_cleanup() {
  for p in $desktop_pids; do kill "$p" 2>/dev/null || :; done
  desktop_pids=""
}

# Waits at most $1 tenths of a second for the command to succeed.
wait_for() {
  tries=$1
  shift
  while [ "$tries" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

desktop_missing() {
  for tool in Xvfb xdotool xwd xwininfo dbus-daemon gdbus timeout; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing"; return; }
  done
  case $1 in
    xembed) command -v trayer >/dev/null 2>&1 || echo "trayer is missing" ;;
    bare) ;;
    *) /usr/bin/python3 -c 'import dbusmock' 2>/dev/null || echo "python3-dbusmock is missing" ;;
  esac
}

desktop_start() {
  desktop_start_session || return 1
  case $1 in
    sni) desktop_start_notices && desktop_add_host sni ;;
    xembed) desktop_add_host xembed ;;
    notices) desktop_start_notices ;;
    bare) ;;
    *) echo "unknown desktop: $1"; return 1 ;;
  esac
}

desktop_start_session() {
  # Xvfb picks a free display itself and writes its number, so parallel runs never meet. It
  # does not reset when its last client leaves (as a desktop's server with a session on it
  # does not): a reset between two clients' connections would refuse the second.
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  desktop_track $!
  wait_for 100 test -s "$work/display" || { echo "Xvfb did not start"; return 1; }
  DISPLAY=":$(head -n 1 "$work/display")"
  export DISPLAY
  wait_for 100 xdotool getdisplaygeometry || { echo "Xvfb does not answer"; return 1; }

  # A session bus that starts no services of this machine on demand: only what is started
  # here answers (so no notification daemon that happens to be installed replaces the
  # balloon, and no accessibility bus joins in).
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=3 3>"$work/bus" \
    >"$work/bus.log" 2>&1 &
  desktop_track $!
  wait_for 50 test -s "$work/bus" || { echo "no D-Bus session"; return 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS

  export HOME="$work/home" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset XDG_CURRENT_DESKTOP WAYLAND_DISPLAY
  # The user's configuration (autostart entries) in that home too.
  unset XDG_CONFIG_HOME
  export QT_QPA_PLATFORM=xcb LANG=C.UTF-8
}

desktop_start_notices() {
  /usr/bin/python3 -m dbusmock --session -t notification_daemon -l "$work/notify.log" \
    >/dev/null 2>&1 &
  desktop_track $!
  wait_for 100 gdbus introspect --session -d org.freedesktop.Notifications \
    -o /org/freedesktop/Notifications || { echo "no notification daemon"; return 1; }
}

desktop_add_host() {
  if [ "$1" = sni ]; then
    /usr/bin/python3 -m dbusmock --session org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
      org.kde.StatusNotifierWatcher -l "$work/watcher.log" >/dev/null 2>&1 &
    desktop_track $!
    wait_for 100 desktop_mock AddProperty org.kde.StatusNotifierWatcher ProtocolVersion '<0>' ||
      { echo "no StatusNotifierWatcher"; return 1; }
    desktop_mock AddProperty org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems '<@as []>'
    desktop_mock AddMethod org.kde.StatusNotifierWatcher RegisterStatusNotifierItem s '' ''
    desktop_mock AddMethod org.kde.StatusNotifierWatcher RegisterStatusNotifierHost s '' ''
    [ "${2:-}" = slow ] && sleep 2
    # Last: a tray that waits takes the host for ready once this says so.
    desktop_mock AddProperty org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered '<true>'
  else
    trayer --edge top --align right --widthtype pixel --width 120 --height 32 \
      >"$work/trayer.log" 2>&1 &
    desktop_track $!
    wait_for 100 xdotool search --class trayer || { echo "trayer did not start"; return 1; }
  fi
}

desktop_mock() {
  gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
    -m org.freedesktop.DBus.Mock."$@" >/dev/null
}
