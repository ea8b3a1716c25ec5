#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy, and clang's thread-safety analysis with it
# (-Wthread-safety: the KESTROVA_GUARDED_BY annotations of every class that holds a mutex), and
# fails on any finding.
#
#   scripts/check_tidy.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]]
#
# The Linux pass takes the project's own sources (kestrova/, programs/, local_server/, tools/
# and the code linked into the tests, tests/testkit/) with the compile commands of
# LINUX_BUILD_DIR (default: build, made by scripts/build.sh). With WINDOWS_BUILD_DIR (the
# cross build of scripts/build_windows.sh) the Windows pass follows: the files that only the
# Windows build compiles (the Windows platform files, WinHTTP, BCrypt, the tray's Win32 module
# and the Windows tests' own files), with that build's compile commands made fit for clang
# (windows_args below). The ZIP writer, built everywhere, is in the Linux pass. The macOS
# files are in neither build and are left out; so are the other tests.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
windows_dir=${2:-}
tidy=${CLANG_TIDY:-clang-tidy-14}
[ -n "${CLANG_TIDY:-}" ] || scripts/setup.sh lint >/dev/null
for d in "$dir" $windows_dir; do
  [ -f "$d/compile_commands.json" ] || { echo "no $d/compile_commands.json: build first" >&2; exit 2; }
done

# The files of `git ls-files PATTERN...` that the compile commands $1 compile and those of $2
# (when given) do not.
built_files() {
  local commands=$1 without=${2:-}
  shift 2
  git ls-files "$@" | python3 -c 'import json, os, sys
def built(path):
    return {os.path.realpath(e["file"]) for e in json.load(open(path))} if path else set()
keep = built(sys.argv[1]) - built(sys.argv[2])
print("\n".join(f for f in sys.stdin.read().split() if os.path.realpath(f) in keep))' \
    "$commands" "$without"
}

# What the cross build's compile commands need for clang, one per line: the MinGW-w64 target,
# and in place of the build machine's headers (which clang would take otherwise) those of the
# cross compiler, its libstdc++ first, asked of the compiler itself, with clang's own builtin
# headers for GCC's (whose intrinsics clang cannot read).
windows_args() {
  local compiler builtins
  compiler=$(python3 -c 'import json, shlex, sys
entry = json.load(open(sys.argv[1]))[0]
print(entry["arguments"][0] if "arguments" in entry else shlex.split(entry["command"])[0])' \
    "$1/compile_commands.json")
  builtins=$(dirname "$(readlink -f "$(command -v "$tidy")")")/../lib/clang
  builtins=$(realpath "$(ls -d "$builtins"/*/include | tail -n 1)")
  printf '%s\n' --extra-arg-before=--target=x86_64-w64-mingw32 --extra-arg-before=-nostdinc
  "$compiler" -x c++ -E -v /dev/null 2>&1 >/dev/null |
    sed -n '/^#include <...> search starts here:/,/^End of search list./s/^ //p' |
    while read -r folder; do
      folder=$(realpath -m "$folder")
      case $folder in
        /usr/lib/gcc/*/include) folder=$builtins ;;     # GCC's builtin headers: clang's own
        /usr/lib/gcc/*/include-fixed) continue ;;
      esac
      printf '%s\n' "--extra-arg-before=-isystem$folder"
    done
}

# The compile commands of the build folder $1 in a folder of their own ($2), each without the
# precompiled header that CMake gives the test program: GCC made it, and clang cannot read it.
# The files include what they use themselves.
tidy_database() {
  mkdir -p "$2"
  python3 -c 'import json, shlex, sys
entries = json.load(open(sys.argv[1]))
for entry in entries:
    args = entry.pop("arguments", None) or shlex.split(entry.pop("command"))
    kept = []
    for arg in args:
        if kept and kept[-1] == "-include" and arg.endswith("/cmake_pch.hxx"):
            kept.pop()
        elif arg != "-Winvalid-pch":
            kept.append(arg)
    entry["arguments"] = kept
json.dump(entries, open(sys.argv[2], "w"), indent=1)' "$1/compile_commands.json" "$2/compile_commands.json"
}

run_tidy() {
  xargs -r -P "$(nproc)" -n 4 "$tidy" --quiet --warnings-as-errors='*' \
    --extra-arg=-Wthread-safety --extra-arg=-Wno-unknown-warning-option "$@"
}

databases=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-tidy.XXXXXX")
trap 'rm -rf "$databases"' EXIT
sources=('kestrova/*.cpp' 'programs/*.cpp' 'local_server/*.cpp' 'tools/*.cpp' 'tests/testkit/*.cpp')
tidy_database "$dir" "$databases/linux"
built_files "$dir/compile_commands.json" "" "${sources[@]}" | run_tidy -p "$databases/linux"

if [ -n "$windows_dir" ]; then
  started=$(date +%s)
  mapfile -t extra < <(windows_args "$windows_dir")
  tidy_database "$windows_dir" "$databases/windows"
  built_files "$windows_dir/compile_commands.json" "$dir/compile_commands.json" \
    "${sources[@]}" 'tests/windows/*.cpp' | run_tidy -p "$databases/windows" "${extra[@]}"
  echo "check_tidy: the Windows files in $(( $(date +%s) - started )) s"
fi
