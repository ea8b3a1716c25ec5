#!/usr/bin/env bash
# Builds the Debian packages kestrova, kestrova-tray and kestrova-local-server and their
# debug symbol packages (-dbgsym) from the debian/ folder, as Debian builds them:
# `dpkg-buildpackage -us -uc -b` (debhelper, CMake, the distribution's flags and hardening,
# tests left out). The packages land in BUILD_DIR/packages, with the .changes and .buildinfo
# files of the build.
#
# dpkg-buildpackage writes its results next to the tree it builds and leaves its build folder
# and debhelper's files inside it. So that neither the checkout nor the folder that holds it
# changes, it builds a copy in BUILD_DIR/source: the files git knows, as they are now, and the
# new ones it does not ignore (in a tree without git: everything but the build folders).
#
# usage: scripts/package_deb.sh [BUILD_DIR]   (default: build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build-deb}

scripts/setup.sh run deb >/dev/null
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
source_copy=$dir/source
rm -rf "$source_copy" "$dir/packages"
rm -f "$dir"/kestrova*.deb "$dir"/kestrova*.ddeb "$dir"/kestrova_*.buildinfo "$dir"/kestrova_*.changes
mkdir -p "$source_copy" "$dir/packages"

# The build folder itself is never copied, wherever it lies.
inside=${dir#"$root"/}
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      # A file deleted but not yet committed is not copied.
      if [ -e "$f" ] && [ "${f#"$inside"/}" = "$f" ]; then printf '%s\0' "$f"; fi
    done |
    tar --null -T - -cf - | tar -xf - -C "$source_copy"
else
  tar --exclude="./$inside" --exclude='./build*' -cf - . | tar -xf - -C "$source_copy"
fi

# debhelper gives the build a HOME of its own, so ccache is told where its cache and its base
# folder are.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
  base=${CCACHE_BASEDIR:-$(ccache -k base_dir)}
  if [ -n "$base" ]; then export CCACHE_BASEDIR=$base; fi
fi
(cd "$source_copy" && dpkg-buildpackage -us -uc -b -Jauto)

mv "$dir"/kestrova*.deb "$dir"/kestrova_*.buildinfo "$dir"/kestrova_*.changes "$dir/packages/"
if compgen -G "$dir/kestrova*.ddeb" >/dev/null; then mv "$dir"/kestrova*.ddeb "$dir/packages/"; fi
ls -l "$dir"/packages/
