#!/usr/bin/env bash
# Builds the Debian packages (scripts/package_deb.sh) twice and compares the two builds byte for
# byte, checks them with lintian, installs them with apt-get and tests what got installed (never
# the build tree): the programs from /usr/bin, the manual pages, the bash completion, the
# desktop entries (and that there is no autostart entry for every user), the metainfo, the user
# service (its options, its security exposure, and `kestrova run` under its sandbox, rebuilt by
# tests/install/service_sandbox.py), and the installed tray on a virtual desktop
# (tests/gui/desktop.sh: Xvfb, a private D-Bus with a StatusNotifierWatcher and a notification
# daemon) against the installed local server: its item and start notice, the link-handler entry
# with the installed path, and a kestrova://map link handed by the desktop to the tray, which
# opens the map. Then it purges the packages and checks that nothing of theirs is left. Needs
# root (or sudo) and scripts/setup.sh's packages.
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
started=$(date +%s)
scripts/package_deb.sh "$build"
echo "== install: packages built in $(( $(date +%s) - started )) s"
debs=() dbgsym=()
for deb in "$build"/packages/*.deb; do
  case $deb in *-dbgsym_*) dbgsym+=("$deb") ;; *) debs+=("$deb") ;; esac
done
[ ${#debs[@]} = 3 ] || fail "expected three packages, found: ${debs[*]}"
[ ${#dbgsym[@]} = 3 ] || fail "expected three debug symbol packages, found: ${dbgsym[*]}"

# The second build takes its objects from ccache, so it shows that everything after the
# compiler (linking, generated files, installing, stripping, packing) gives the same bytes.
step "reproducible: a second build gives the same packages"
started=$(date +%s)
rm -rf "$build/first" && mv "$build/packages" "$build/first"
scripts/package_deb.sh "$build" >"$build/second.log" 2>&1 || fail "second build: $(tail "$build/second.log")"
for deb in "$build"/first/*.deb; do
  cmp "$deb" "$build/packages/$(basename "$deb")" || fail "$(basename "$deb") differs between two builds"
done
[ "$(ls "$build"/first/*.deb | wc -l)" = "$(ls "$build"/packages/*.deb | wc -l)" ] ||
  fail "the second build made other packages"
rm -rf "$build/first"
echo "== install: second build and comparison in $(( $(date +%s) - started )) s"

step "lintian"
# Every tag at every level; the accepted ones are overridden in debian/*.lintian-overrides,
# each with its reason.
lintian --pedantic --display-info --display-experimental --tag-display-limit 0 \
  "$build"/packages/*.changes >"$build/packages/lintian.txt" 2>&1 || true
cat "$build/packages/lintian.txt"
if grep -q '^[EWIPX]: ' "$build/packages/lintian.txt"; then fail "lintian reports tags"; fi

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
  rm -rf "$work" ${service_home:+"$service_home"}
}
trap cleanup EXIT

# Everything the packages installed, for the check after the purge.
for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u >"$work/files"
# The caller's home, a place outside /tmp for the service's test below.
caller_home=${HOME:-}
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
desktop-file-validate "/usr/share/applications/$app_id.desktop" ||
  fail "desktop-file-validate /usr/share/applications/$app_id.desktop"
# Nothing starts for every user at login, and nothing in the packages acts on users' homes:
# they bring no autostart entry, no file in /etc and no maintainer script.
for p in "${packages[@]}"; do
  etc=$(dpkg -L "$p" | grep '^/etc/' || true)
  [ -z "$etc" ] || fail "$p installs into /etc: $etc"
  scripts=$(ls /var/lib/dpkg/info/"$p".{preinst,postinst,prerm,postrm} 2>/dev/null || true)
  [ -z "$scripts" ] || fail "$p has maintainer scripts: $scripts"
done
[ -z "$(ls /etc/xdg/autostart 2>/dev/null | grep -i -e kestrova -e "$app_id")" ] ||
  fail "an autostart entry for every user: $(ls /etc/xdg/autostart)"
metainfo=/usr/share/metainfo/$app_id.metainfo.xml
appstreamcli validate --no-net --pedantic "$metainfo" || fail "appstreamcli validate"
# The metainfo's release is the newest changelog entry: the upstream version and its date.
version=$(dpkg-query -W -f='${Version}' kestrova-tray)
date=$(zcat /usr/share/doc/kestrova-tray/changelog.Debian.gz | sed -n 's/^ -- .*>  //p' | head -n 1)
release="<release version=\"${version%-*}\" date=\"$(date -u -d "$date" +%F)\""
grep -qF "$release" "$metainfo" || fail "the metainfo lacks $release: $(grep '<release ' "$metainfo")"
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
# The options that keep the journal quiet and the restarts few, read back.
for option in 'ExecStart=/usr/bin/kestrova run' StandardOutput=null Restart=on-failure \
  RestartSec=5min StartLimitIntervalSec=2h StartLimitBurst=20; do
  grep -qx "$option" "$unit" || fail "the unit lacks $option"
done
# The exposure as `systemd-analyze security` rates it (0 to 10, lower is safer); read from the
# file, as no user manager runs here. Above 2.5 the sandbox has lost an option.
XDG_RUNTIME_DIR=$work/run systemd-analyze security --offline=true --user --threshold=25 \
  "$unit" >"$work/security.txt" 2>&1 || fail "security exposure above 2.5: $(cat "$work/security.txt")"
grep -E '✗|Overall exposure' "$work/security.txt"

step "the installed local server"
. "$source_dir/tests/gui/desktop.sh"
KESTROVA_SERVER_KEY=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n') \
  /usr/bin/kestrova-local-server --port-file "$work/port" >"$work/server.log" 2>&1 &
desktop_track $!
wait_for 100 test -s "$work/port" || fail "the local server did not start"
server=http://127.0.0.1:$(cat "$work/port")

step "the user service's command under its sandbox"
# As the unit runs it: under the user manager's environment (no XDG_STATE_HOME, so the data
# folder is the unit's writable one), its ExecStartPre= first, then `kestrova run` in the
# sandbox until its first poll's answer, then SIGTERM as at `systemctl --user stop`. All but
# the data folder is read-only there, so a write anywhere else would fail and show as an
# error or a failed status. The home lies outside /tmp and /var/tmp, which the sandbox
# replaces: in the build folder, or, when that lies in one of them (a clone in /tmp), in the
# caller's home.
outside_tmp() {
  case "$(realpath -m "$1")/" in /tmp/* | /var/tmp/*) return 1 ;; *) return 0 ;; esac
}
service_home=
build_folder=$source_dir/$build
[ "${build#/}" = "$build" ] || build_folder=$build
for place in "$build_folder" "$caller_home"; do
  if outside_tmp "$place" && [ -w "$place" ]; then
    service_home=$(mktemp -d "$place/.kestrova-service-home.XXXXXX")
    break
  fi
done
[ -n "$service_home" ] || fail "no writable folder outside /tmp for the service's home"
mkdir -p "$work/service-tmp"
data=$(sed -n 's/^ReadWritePaths=//p' "$unit")
data=${data//%h/$service_home}
HOME=$service_home env -u XDG_STATE_HOME /usr/bin/kestrova --server "$server" register >/dev/null ||
  fail "kestrova register (the service's data folder)"
[ -f "$data/config.json" ] || fail "the unit's writable folder $data is not the data folder"
next_poll() { grep -o '"next_poll_at": *[0-9.]*' "$data/config.json"; }
registered=$(next_poll)
# The script runs itself again inside the sandbox, where /tmp is another: a copy outside it.
cp "$source_dir/tests/install/service_sandbox.py" "$service_home/"
/usr/bin/python3 "$service_home/service_sandbox.py" "$unit" --home "$service_home" \
  --tmp "$work/service-tmp" --stdout "$work/service.out" --stderr "$work/service.err" \
  --ready "$work/service.out" --timeout 60 ||
  fail "kestrova run under the unit's sandbox: $(cat "$work/service.err")"
[ -s "$work/service.out" ] || fail "no poll under the sandbox: $(cat "$work/service.err")"
[ ! -s "$work/service.err" ] || fail "kestrova run wrote errors: $(cat "$work/service.err")"
[ "$(next_poll)" != "$registered" ] || fail "the poll's next time was not saved in $data"
[ -z "$(ls -A "$work/service-tmp")" ] || fail "kestrova run left files in /tmp"
rm -rf "$service_home"

step "the installed tray on a desktop"
missing=$(desktop_missing sni)
[ -z "$missing" ] || fail "$missing"
desktop_start sni >"$work/desktop.err" || fail "$(cat "$work/desktop.err")"
/usr/bin/kestrova --server "$server" register >/dev/null || fail "kestrova register"

# Installing started nothing for this user: the tray's own first start is their consent.
autostart=$HOME/.config/autostart/$app_id.desktop
[ ! -e "$autostart" ] || fail "an autostart entry before the tray's first start: $autostart"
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
wait_for 100 test -f "$autostart" || fail "the first start wrote no autostart entry"
grep -qx 'Exec="/usr/bin/kestrova-tray"' "$autostart" || fail "autostart entry: $(cat "$autostart")"
desktop-file-validate "$autostart" || fail "the autostart entry is not a valid desktop entry"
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
