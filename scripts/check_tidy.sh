#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the project's own sources (kestrova/,
# programs/, tools/) with the compile commands of the build folder $1 (default: build, made
# by scripts/build.sh), and fails on any finding. Clang's thread-safety analysis runs with
# it (-Wthread-safety: the Client's GUARDED_BY annotations). The Windows and macOS files are
# not in a Linux build's compile commands and are left out; so are the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
tidy=${CLANG_TIDY:-clang-tidy-14}
[ -n "${CLANG_TIDY:-}" ] || scripts/setup.sh lint >/dev/null
[ -f "$dir/compile_commands.json" ] || { echo "no $dir/compile_commands.json: build first" >&2; exit 2; }
# Only the files that this build compiles: the Windows and macOS ones are in no Linux build.
mapfile -t files < <(git ls-files 'kestrova/*.cpp' 'programs/*.cpp' 'tools/*.cpp' |
  python3 -c 'import json, os, sys
built = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
print("\n".join(f for f in sys.stdin.read().split() if os.path.realpath(f) in built))' \
    "$dir/compile_commands.json")
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 4 "$tidy" -p "$dir" --quiet --warnings-as-errors='*' \
    --extra-arg=-Wthread-safety --extra-arg=-Wno-unknown-warning-option
