#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Safe to run again; needs root (uses sudo when run as another user).
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config ccache
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libzip-dev zlib1g-dev
  libcpp-httplib-dev  # the local coordination server (tools/local_server)
  qt6-base-dev  # the tray facility module (Qt 6 Widgets and D-Bus)
  # tests
  libgtest-dev libgmock-dev python3 tidy
  # the Windows build (scripts/build_windows.sh) and its tests under Wine
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest
  nsis wine64  # the Windows installer (scripts/package_windows.sh), tested under Wine
  chromium  # the location capture is tested end to end in a headless browser
  clang-format-14 clang-tidy-14  # scripts/check_format.sh and scripts/check_tidy.sh
  clang libclang-rt-14-dev  # scripts/fuzz.sh: clang with libFuzzer and the sanitizer runtimes
  # the tray: a virtual display, an XEmbed tray host, a private D-Bus with a
  # StatusNotifierWatcher and a notification daemon, input and screenshots, and the
  # desktop-entry tools
  xvfb trayer python3-dbusmock python3-dbus xdotool x11-apps x11-utils desktop-file-utils
  xdg-utils libglib2.0-bin
  # the packages and what is installed: building and checking the Debian packages, the
  # manual pages, the completions, the metainfo and the user service
  dpkg-dev lintian man-db bash-completion zsh fish appstream systemd
  # benchmarks
  libbenchmark-dev hyperfine time curl openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
