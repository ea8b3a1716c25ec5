#!/usr/bin/env bash
# The history's statistics at scale: `kestrova stats` side by side with `kestrova
# export-history csv` on the same history, as whole processes, alternating, over BENCH_RUNS
# pairs (default 5): the median time of each, the median of the ratios pair by pair, and the
# statistics' peak resident memory (bench/pairs.py). (`stats --open` would start a browser at
# each run; its page adds drawing the dates, not another reading.) The histories come from the
# seeded generator bench/history_gen.py, by default 100000 and 1000000 records;
# BENCH_HISTORY_CACHE names a folder where generated files are kept for the next run. Goal:
# the statistics of 1,000,000 records within 2x export-history csv, with memory that does not
# grow with the number of records beyond the latencies.
# Builds into build-bench (Release, KESTROVA_BUILD_BENCH=ON) unless a build folder is given.
# Usage: bench/stats.sh [build-dir] [records...]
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
[ -x "$bin/kestrova" ] || { echo "missing $bin/kestrova" >&2; exit 1; }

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
  pairs "$n: stats / export csv" -- "$bin/kestrova" stats -- \
    "$bin/kestrova" export-history csv
  rm -f "$data"/meldearchiv.*
done
