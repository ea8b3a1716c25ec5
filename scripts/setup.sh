#!/usr/bin/env bash
# Installs the Debian packages of one or more profiles, each what one kind of work needs:
#
#   run      building and running the programs (the default)
#   test     run, plus what the README's test command (the whole default suite) needs
#   ci       everything .ci/run needs: test and every stage profile below
#   windows  the Windows cross build, its tests under Wine and the installer
#   macos    the macOS cross build (whose compiler comes from npm), the bundle and its checks
#   npm      npm, for a machine without it (scripts/build_macos.sh asks for it only then: a
#            machine may have npm from elsewhere, which Debian's package would conflict with)
#   lint     the format and static checks
#   fuzz     the fuzz targets (clang with libFuzzer and the sanitizer runtimes)
#   deb      building, checking and installing the Debian packages, and what the installed
#            programs are tested with
#   bench    the benchmarks
#
# usage: scripts/setup.sh [PROFILE...]        install what is missing (sudo when not root)
#        scripts/setup.sh --list PROFILE      print the profile's packages, one a line
#
# Safe to run again: only missing packages are installed (--no-install-recommends), and
# nothing at all when every package is present.
set -euo pipefail

profile_run=(
  cmake ninja-build g++ pkg-config ccache
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev zlib1g-dev
  libcpp-httplib-dev  # the local coordination server (local_server/)
  qt6-base-dev        # the tray facility module (Qt 6 Widgets and D-Bus)
)

profile_test=(
  "${profile_run[@]}"
  libgtest-dev libgmock-dev
  python3  # independent readers of what the programs write (csv, zipfile, json)
  tidy     # the generated pages are checked as HTML
  man-db   # the manual pages are rendered with man's warnings
  desktop-file-utils xdg-utils libglib2.0-bin  # the desktop entries and the link handler
  # The tray in a real notification area: a virtual display, an XEmbed tray host, a private
  # D-Bus with a StatusNotifierWatcher and a notification daemon, input and screenshots. The
  # suite's tray tests (TrayGui.*, the tray's program tests) are what shows that the icon docks
  # and that its menu and links work on a desktop.
  xvfb trayer dbus-daemon python3-dbusmock python3-dbus xdotool x11-apps x11-utils
  # The location page is tested end to end in a real browser (headless): the one test of
  # what a user's browser sends the capture.
  chromium
)

profile_windows=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest nlohmann-json3-dev
  wine64 nsis python3 locales xvfb
  g++ zlib1g-dev  # the icon tool, which runs on the build machine during the cross build
  icoutils  # wrestool reads the programs' resources back
)

profile_macos=(
  cmake ninja-build nlohmann-json3-dev
  libcurl4-openssl-dev  # libcurl's header; the library is the Mac's own, loaded at run time
  g++ zlib1g-dev        # the icon tool, which runs on the build machine
  llvm                  # llvm-lipo joins the architectures; llvm-objdump reads them back
  zip python3           # the bundle's archive; its icon file and the checks (plistlib)
)

profile_npm=(npm)

profile_lint=(clang-format-14 clang-tidy-14 clang python3)

profile_fuzz=(clang libclang-rt-14-dev)

profile_deb=(
  dpkg-dev debhelper lintian man-db bash-completion zsh fish appstream systemd
  bubblewrap python3-seccomp  # the user service's command under its sandbox, without systemd
  xvfb python3-dbusmock python3-dbus xdotool x11-utils desktop-file-utils xdg-utils
  libglib2.0-bin
)

profile_bench=(
  libbenchmark-dev hyperfine time curl openssl python3
  xvfb trayer python3-dbusmock python3-dbus x11-utils  # the tray's idle and wake-up figures
)

profile_ci=(
  "${profile_test[@]}" "${profile_windows[@]}" "${profile_macos[@]}" "${profile_lint[@]}"
  "${profile_fuzz[@]}"
  "${profile_deb[@]}" "${profile_bench[@]}"
)

profiles="run test ci windows macos npm lint fuzz deb bench"

# Prints the packages of profile $1, each once, in the order first named.
packages_of() {
  case " $profiles " in
    *" $1 "*) ;;
    *) echo "setup: no profile '$1' (profiles: $profiles)" >&2; return 2 ;;
  esac
  local -n list="profile_$1"
  printf '%s\n' "${list[@]}" | awk '!seen[$0]++'
}

if [ "${1:-}" = --list ]; then
  [ $# -eq 2 ] || { echo "usage: scripts/setup.sh --list PROFILE" >&2; exit 2; }
  packages_of "$2"
  exit
fi
[ $# -gt 0 ] || set -- run

wanted=()
for profile in "$@"; do
  packages_of "$profile" >/dev/null || exit 2
  mapfile -t -O "${#wanted[@]}" wanted < <(packages_of "$profile")
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: the packages of '$*' are present"
  exit 0
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing for '$*': ${missing[*]}"
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
