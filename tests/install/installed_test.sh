#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, installs them with apt-get and tests
# what got installed (never the build tree): the programs from /usr/bin, the manual pages,
# the bash completion, the desktop entries, the metainfo, the user service, and the installed
# tray on a virtual desktop (tests/gui/desktop.sh: Xvfb, a private D-Bus with a
# StatusNotifierWatcher and a notification daemon) against the installed local server: its
# item and start notice, the link-handler entry with the installed path, and a kestrova://map
# link handed by the desktop to the tray, which opens the map. Then it purges the packages and
# checks that nothing of theirs is left. Needs root (or sudo) and scripts/setup.sh's packages.
#
# usage: tests/install/installed_test.sh [BUILD_DIR]   (default: build-deb)
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
build=${1:-build-deb}
packages=(kestrova kestrova-tray kestrova-local-server)
as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

step() { echo "== install: $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    fail "$p is installed already; this test installs and purges it"
  fi
done

step "packages"
scripts/package_deb.sh "$build"
debs=("$build"/packages/*.deb)
[ ${#debs[@]} = 3 ] || fail "expected three packages, found: ${debs[*]}"

step "lintian"
lintian --tag-display-limit 0 "${debs[@]}" >"$build/packages/lintian.txt" 2>&1 || true
cat "$build/packages/lintian.txt"
if grep -q '^E: ' "$build/packages/lintian.txt"; then fail "lintian reports errors"; fi

step "apt-get install"
export DEBIAN_FRONTEND=noninteractive
installed_debs=()
for deb in "${debs[@]}"; do installed_debs+=("$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"); done
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${installed_debs[@]}"

purged=0
work=$(mktemp -d)
purge() {
  [ $purged = 1 ] && return
  purged=1
  "${as_root[@]}" apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || :
}
cleanup() {
  desktop_cleanup 2>/dev/null || :
  purge
  rm -rf "$work"
}
trap cleanup EXIT

# Everything the packages installed, for the check after the purge.
for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u >"$work/files"
export HOME=$work/home
export XDG_STATE_HOME=$HOME/state
mkdir -p "$HOME"
app_id=$(sed -n 's/^Icon=//p' /usr/share/applications/*.desktop 2>/dev/null |
  grep -i kestrova | head -n 1)
[ -n "$app_id" ] || fail "no launcher entry with a Kestrova icon in /usr/share/applications"

step "programs"
cd "$work"
[ "$(command -v kestrova)" = /usr/bin/kestrova ] || fail "kestrova is not /usr/bin/kestrova"
[ "$(/usr/bin/kestrova --version)" = "$(/usr/bin/kestrova-tray --version)" ] ||
  fail "kestrova and kestrova-tray name different versions"
/usr/bin/kestrova --version
/usr/bin/kestrova --help | grep -q '^usage: kestrova' || fail "kestrova --help"
/usr/bin/kestrova-tray --help | grep -q '^usage: kestrova-tray' || fail "kestrova-tray --help"
/usr/bin/kestrova-local-server --help | grep -q -- --port-file || fail "kestrova-local-server --help"
ldd /usr/bin/kestrova | grep -qi qt && fail "kestrova links Qt"
[ -n "$(ls /usr/lib/*/kestrova/libkestrova_tray_qt.so /usr/lib/kestrova/libkestrova_tray_qt.so 2>/dev/null)" ] ||
  fail "no tray module below /usr/lib"

step "manual pages"
for page in kestrova kestrova-tray kestrova-local-server; do
  man -w "$page" >/dev/null || fail "man -w $page"
  warnings=$(MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page: $warnings"
done
man -w kestrova

step "bash completion"
# As an interactive shell finds it: bash-completion loads the installed file on demand.
got=$(bash -c '. /usr/share/bash-completion/bash_completion
  _completion_loader kestrova
  COMP_WORDS=(kestrova exp); COMP_CWORD=1; COMP_LINE="kestrova exp"; COMP_POINT=${#COMP_LINE}
  $(complete -p kestrova | sed "s/.*-F \([^ ]*\) .*/\1/") kestrova exp kestrova
  echo "${COMPREPLY[*]}"')
[ "$got" = export-history ] || fail "bash completes 'kestrova exp' to '$got'"
[ -f /usr/share/zsh/vendor-completions/_kestrova ] || fail "no zsh completion"
[ -f /usr/share/fish/vendor_completions.d/kestrova.fish ] || fail "no fish completion"

step "desktop entries, icons, metainfo"
for entry in "/usr/share/applications/$app_id.desktop" "/etc/xdg/autostart/$app_id.desktop"; do
  desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
done
appstreamcli validate --no-net "/usr/share/metainfo/$app_id.metainfo.xml" ||
  fail "appstreamcli validate"
for size in 16 22 24 32 48 64 128 256; do
  [ -f "/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png" ] || fail "no ${size}px icon"
done
[ -f "/usr/share/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "no scalable icon"

step "user service"
unit=/usr/lib/systemd/user/kestrova.service
[ -f "$unit" ] || unit=/lib/systemd/user/kestrova.service
# A user manager needs a runtime folder; the unit's Documentation= page must exist too.
mkdir -p "$work/run" && chmod 700 "$work/run"
XDG_RUNTIME_DIR=$work/run systemd-analyze verify --user "$unit" 2>&1 | tee "$work/verify.txt"
[ -s "$work/verify.txt" ] && fail "systemd-analyze verify reports: $(cat "$work/verify.txt")"
grep -q '^ExecStart=/usr/bin/kestrova run$' "$unit" || fail "the unit does not run /usr/bin/kestrova"

step "the installed tray on a desktop"
. "$source_dir/tests/gui/desktop.sh"
missing=$(desktop_missing sni)
[ -z "$missing" ] || fail "$missing"
desktop_start sni >"$work/desktop.err" || fail "$(cat "$work/desktop.err")"

KESTROVA_SERVER_KEY=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n') \
  /usr/bin/kestrova-local-server --port-file "$work/port" >"$work/server.log" 2>&1 &
desktop_track $!
wait_for 100 test -s "$work/port" || fail "the local server did not start"
server=http://127.0.0.1:$(cat "$work/port")
/usr/bin/kestrova --server "$server" register >/dev/null || fail "kestrova register"

/usr/bin/kestrova-tray >"$work/tray.out" 2>"$work/tray.err" &
tray=$!
desktop_track $tray
wait_for 200 grep -q RegisterStatusNotifierItem "$work/watcher.log" ||
  fail "the tray's item did not register: $(cat "$work/tray.err")"
# The start notice names the installed icon and the launcher entry.
wait_for 200 grep -q "Notify \"Kestrova\" 0 \"$app_id\" \"Kestrova\"" "$work/notify.log" ||
  fail "no start notice with the icon $app_id: $(cat "$work/notify.log")"
grep -q "desktop-entry.*$app_id" "$work/notify.log" ||
  fail "the start notice has no desktop-entry hint: $(cat "$work/notify.log")"
handler=$HOME/.local/share/applications/kestrova.desktop
wait_for 100 test -f "$handler" || fail "no link-handler entry"
grep -qx 'Exec="/usr/bin/kestrova-tray" %u' "$handler" || fail "handler entry: $(cat "$handler")"
# The tray runs xdg-mime after writing the entry.
wait_for 100 grep -qx 'x-scheme-handler/kestrova=kestrova.desktop' "$HOME/.config/mimeapps.list" ||
  fail "kestrova.desktop is not the handler of kestrova: links"

# A browser that writes down what it is given, as the default for web addresses; then the
# desktop's opener hands a kestrova: link to its handler.
cat >"$work/browser" <<BROWSER
#!/bin/sh
printf '%s\n' "\$@" >>"$work/opened"
BROWSER
chmod +x "$work/browser"
printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nNoDisplay=true\nMimeType=x-scheme-handler/http;\n' \
  "$work/browser" >"$HOME/.local/share/applications/recorder.desktop"
xdg-mime default recorder.desktop x-scheme-handler/http
xdg-open kestrova://map >"$work/link.log" 2>&1 || fail "xdg-open kestrova://map: $(cat "$work/link.log")"
wait_for 200 grep -q "^$server/" "$work/opened" ||
  fail "the map was not opened: $(cat "$work/opened" 2>/dev/null) $(cat "$work/link.log")"
grep "^$server/" "$work/opened"

kill -INT $tray
wait_for 50 sh -c "! kill -0 $tray 2>/dev/null" || fail "the tray did not end on Ctrl+C"
desktop_cleanup

step "apt-get purge"
cd /
purge
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then fail "$p is still installed"; fi
done
left=()
while read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then left+=("$f"); fi
  # A folder of the packages' own (named after them) must be gone too.
  case $f in *kestrova*) if [ -d "$f" ]; then left+=("$f"); fi ;; esac
done <"$work/files"
[ ${#left[@]} = 0 ] || fail "left after the purge: ${left[*]}"
found=$(find /usr /etc /var/lib/dpkg/info -iname '*kestrova*' 2>/dev/null | head)
[ -z "$found" ] || fail "left after the purge: $found"
echo "ok: installed, tested and removed"
