#!/usr/bin/env bash
# The report history at scale, each operation side by side with a reference that reads the
# same file (cat, or wc -l for the newest records), as whole processes, alternating, over
# BENCH_RUNS pairs (default 5): the median time of each, the median of the ratios pair by
# pair, and the operation's peak resident memory (bench/pairs.py). The histories come from
# the seeded generator bench/history_gen.py (about 415 bytes a record), by default 100000
# and 1000000 records; BENCH_HISTORY_CACHE names a folder where generated files are kept for
# the next run. Goals: export-history csv at most 8x cat, linear in the number of records
# with flat memory; the history pages (with both archives) of 100000 records under 1 s;
# history --limit 20 within 2x wc -l.
# Builds into build-bench (Release, KESTROVA_BUILD_BENCH=ON) unless a build folder is given.
# Usage: bench/history.sh [build-dir] [records...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)
runs=${BENCH_RUNS:-5}

[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
if [ "$build" = build-bench ]; then
  scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_BENCH=ON \
    -DKESTROVA_BUILD_TESTS=OFF >"${TMPDIR:-/tmp}/kestrova-bench-build.log" 2>&1 || {
    cat "${TMPDIR:-/tmp}/kestrova-bench-build.log" >&2
    exit 1
  }
fi
bin="$(pwd)/$build/bin"
for program in kestrova kestrova_history_pages_bench; do
  [ -x "$bin/$program" ] || {
    echo "missing $bin/$program: configure $build with -DKESTROVA_BUILD_BENCH=ON" >&2
    exit 1
  }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_STATE_HOME="$work/home/state"
mkdir -p "$HOME"
"$bin/kestrova" --version >/dev/null  # creates the data directory
data="$XDG_STATE_HOME/Tarnwick/Kestrova"
history="$data/history.jsonl"
cache=${BENCH_HISTORY_CACHE:-$work}
mkdir -p "$cache"
pairs() { python3 bench/pairs.py "$runs" "$@"; }

printf '%-34s %11s %11s %9s   %-20s %13s\n' "records: operation" command reference ratio \
  "cpu: command, ref." "peak memory"
for n in "${sizes[@]}"; do
  file="$cache/history-$n-17.jsonl"
  [ -s "$file" ] || python3 bench/history_gen.py "$file" "$n" 17
  cp "$file" "$history"
  pairs "$n: export-history csv / cat" -- "$bin/kestrova" export-history csv -- cat "$history"
  pairs "$n: export-history txt / cat" -- "$bin/kestrova" export-history txt -- cat "$history"
  pairs "$n: history pages / cat" -- "$bin/kestrova_history_pages_bench" -- cat "$history"
  pairs "$n: history --limit 20 / wc -l" -- "$bin/kestrova" history --limit 20 -- wc -l "$history"
  pairs "$n: history --limit $n / cat" -- "$bin/kestrova" history --limit "$n" -- cat "$history"
  rm -f "$data"/meldehistorie*.html "$data"/meldearchiv.*
done
