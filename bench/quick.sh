#!/usr/bin/env bash
# Runs every benchmark once in a short mode (few runs, small histories, short idle times), so
# that each keeps building and running. The figures are printed, never judged: a missed goal
# does not fail this script, a benchmark that cannot run does.
# Usage: bench/quick.sh BUILD_DIR   (an optimised build, Release or RelWithDebInfo, with
# -DKESTROVA_BUILD_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/quick.sh BUILD_DIR}
export KESTROVA_BENCH_QUICK=1
scripts/setup.sh test bench >/dev/null

step() { echo "== bench: $*"; "$@"; }
step bench/cold_start.sh "$build" 20
step env BENCH_RUNS=1 bench/history.sh "$build" 2000
step env BENCH_RUNS=1 bench/stats.sh "$build" 2000
step bench/probe_timing.sh "$build" 5
step bench/poll_memory.sh "$build" 1
step bench/tray_idle.sh "$build" both 5 3 1
step bench/wakeups.sh "$build" 10 1 xembed
