#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang into their own folder and runs each of them
# for SECONDS (default 60), as many at once as there are processors: first every seed
# (fuzz/corpus/<target>) and every regression input (fuzz/regressions/<target>) once, then
# fuzzing from the seeds.
# Exits nonzero when any target fails (a crash, a sanitizer report, a broken rule, a leak, an
# input that takes longer than 10 seconds).
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (targets by name: config, history, ...)
# Environment: KESTROVA_FUZZ_BUILD (build folder, default build-fuzz; a build configured with
# -DKESTROVA_BUILD_FUZZ=ON already is only brought up to date), KESTROVA_FUZZ_MAX_LEN
# (longest input made, default 4096 bytes), KESTROVA_FUZZ_SEED (libFuzzer's random seed; by
# default a new one each run), KESTROVA_FUZZ_JOBS (targets at once, default: processors).
# New inputs go to <build>/fuzz-corpus, failing ones to <build>/fuzz-artifacts, logs to
# <build>/fuzz-logs; the tree is not changed. Copy a failing input into
# fuzz/regressions/<target>/ once its fault is mended.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
dir=${KESTROVA_FUZZ_BUILD:-build-fuzz}
max_len=${KESTROVA_FUZZ_MAX_LEN:-4096}

scripts/setup.sh run fuzz >/dev/null

if [ -n "${KESTROVA_FUZZ_BUILD:-}" ] && grep -qs '^KESTROVA_BUILD_FUZZ:BOOL=ON' "$dir/CMakeCache.txt"; then
  # A build that carries the targets already (CI's sanitizer build of the suite): brought up
  # to date as it was configured.
  cmake --build "$dir"
else
  # Assertions stay on (the JSON library checks its preconditions with them); -O1 keeps the
  # runs fast and the stacks readable.
  CC=clang CXX=clang++ scripts/build.sh "$dir" -DKESTROVA_BUILD_FUZZ=ON -DKESTROVA_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$dir"/fuzz/fuzz_*; do targets+=("${program##*/fuzz_}"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/fuzz-logs" "$dir/fuzz-artifacts"
# One target: replay, then fuzz; prints its result and fails when the target does.
run_target() {
  local target=$1 program=$dir/fuzz/fuzz_$1 log=$dir/fuzz-logs/$1.log
  local inputs=("fuzz/corpus/$target")
  [ -d "fuzz/regressions/$target" ] && inputs+=("fuzz/regressions/$target")
  local common=(-timeout=10 "-artifact_prefix=$dir/fuzz-artifacts/$target-")
  [ -n "${KESTROVA_FUZZ_SEED:-}" ] && common+=("-seed=$KESTROVA_FUZZ_SEED")
  # Replay: -runs=0 runs every input of the folders once and stops.
  if ! "$program" "${common[@]}" -runs=0 "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz $target: a seed or regression input fails (see $log)"
    return 1
  fi
  mkdir -p "$dir/fuzz-corpus/$target"
  if "$program" "${common[@]}" -max_len="$max_len" -max_total_time="$seconds" \
      -print_final_stats=1 "$dir/fuzz-corpus/$target" "fuzz/corpus/$target" >>"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz $target: ${seconds}s, ${runs:-?} runs, nothing found"
  else
    echo "fuzz $target: FAILED (see $log and $dir/fuzz-artifacts/$target-*)"
    # The report itself, so that a run whose folder is gone (CI) still shows the fault.
    grep -v '^#\|^INFO:\|^\s*NEW_FUNC' "$log" | tail -n 60 | sed 's/^/  /'
    return 1
  fi
}

# The targets run side by side, one per processor (KESTROVA_FUZZ_JOBS), each for the full
# time; a target's lines are printed together when it ends.
jobs_at_once=${KESTROVA_FUZZ_JOBS:-$(nproc)}
results=$dir/fuzz-logs/results
rm -rf "$results"
mkdir -p "$results"
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs_at_once" ]; then
    wait -n || :
    running=$((running - 1))
  fi
  (
    if run_target "$target" >"$results/$target.out" 2>&1; then :; else touch "$results/$target.failed"; fi
    cat "$results/$target.out"
  ) &
  running=$((running + 1))
done
wait
failed=()
for target in "${targets[@]}"; do
  [ -e "$results/$target.failed" ] && failed+=("$target")
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
