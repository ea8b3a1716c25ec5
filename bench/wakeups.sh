#!/usr/bin/env bash
# Wake-ups while waiting: the voluntary context switches (each time a thread goes back to
# sleep after it was woken) of `kestrova run` waiting between polls and of the idle tray
# (all its threads: the loop, the worker and what the libraries start), side by side with
# `sleep` as the reference, all counted over the same windows of time. The local
# coordination server asks `run` for its next poll only after 600 seconds, so `run` waits
# through every window; the tray's worker polls it once a minute as always. Assignments fall
# due only a day after they are handed out, so no probe runs and nothing leaves the machine.
# The tray runs under Xvfb with a tray host from tests/gui/desktop.sh (xembed: trayer, sni:
# a StatusNotifierWatcher); without the tools or the tray module only `run` is measured.
# Prints each window's rate and the median of the windows. A window shorter than the
# worker's minute does not average over its cycle (a 15-second window that holds the poll
# and the status request shows about 2.5 a second).
# Goals: `kestrova run` and the idle tray at most 1 wake-up a second on average.
# Usage: bench/wakeups.sh [build-dir] [window-seconds] [windows] [xembed|sni|none]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
window=${2:-60}
windows=${3:-5}
mode=${4:-xembed}
for f in kestrova kestrova-local-server; do
  [ -e "$build/bin/$f" ] || { echo "$build/bin/$f is missing: build first" >&2; exit 1; }
done
. "$root/tests/gui/desktop.sh"

# The voluntary context switches of every thread of a process.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '$1 == "voluntary_ctxt_switches:" { n += $2 } END { print n + 0 }'; }
now() { date +%s.%N; }

work=$(mktemp -d)
trap 'desktop_cleanup; rm -rf "$work"' EXIT

tray_mode=none
if [ "$mode" != none ] && [ -e "$build/bin/libkestrova_tray_qt.so" ]; then
  missing=$(desktop_missing "$mode")
  if [ -z "$missing" ]; then
    desktop_start "$mode" || exit 1
    tray_mode=$mode
  else
    echo "tray: skipped, $missing"
  fi
else
  [ "$mode" = none ] || echo "tray: skipped, $build/bin/libkestrova_tray_qt.so is missing"
  export HOME="$work/home"
  export XDG_STATE_HOME="$work/state"
  mkdir -p "$HOME" "$XDG_STATE_HOME"
fi

# One server each, so that the tray's once-a-minute polls do not change what `run` is told.
server() {
  KESTROVA_SERVER_KEY=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n') \
    "$build/bin/kestrova-local-server" --port 0 --port-file "$work/$1.port" --poll-after "$2" \
    --due-delay 86400 >"$work/$1.log" 2>&1 &
  desktop_track $!
  wait_for 100 test -s "$work/$1.port" || { cat "$work/$1.log" >&2; exit 1; }
}

sleep 100000 &
reference=$!
desktop_track "$reference"

server run 600
mkdir -p "$work/run-home"
(
  export HOME="$work/run-home"
  export XDG_STATE_HOME="$work/run-home/state"
  exec "$build/bin/kestrova" --server "http://127.0.0.1:$(cat "$work/run.port")" run \
    >"$work/run.out" 2>"$work/run.err"
) &
run=$!
desktop_track "$run"
wait_for 300 grep -q '^}' "$work/run.out" ||
  { echo "kestrova run did not poll: $(cat "$work/run.err")" >&2; exit 1; }

names="sleep run"
pids="$reference $run"
if [ "$tray_mode" != none ]; then
  server tray 15
  "$build/bin/kestrova" --server "http://127.0.0.1:$(cat "$work/tray.port")" tray \
    >"$work/tray.out" 2>"$work/tray.err" &
  tray=$!
  desktop_track "$tray"
  started() {
    config=$(find "$XDG_STATE_HOME" -name config.json 2>/dev/null | head -n 1)
    [ -n "$config" ] && grep -q '"last_server_contact_at": *"' "$config"
  }
  wait_for 300 started ||
    { echo "the tray did not reach the server: $(cat "$work/tray.err")" >&2; exit 1; }
  names="$names tray($tray_mode)"
  pids="$pids $tray"
fi
sleep 2  # past the start

echo "wake-ups a second (voluntary context switches of all threads), $windows windows of $window s:"
: >"$work/rates"
for w in $(seq "$windows"); do
  before=""
  for p in $pids; do before="$before $(switches "$p")"; done
  t0=$(now)
  sleep "$window"
  t1=$(now)
  after=""
  for p in $pids; do
    kill -0 "$p" 2>/dev/null || { echo "process $p ended early" >&2; exit 1; }
    after="$after $(switches "$p")"
  done
  echo "$names|$before|$after|$t0|$t1" | awk -F'|' -v w="$w" '{
    n = split($1, name, " "); split($2, b, " "); split($3, a, " ")
    line = sprintf("window %d:", w)
    for (i = 1; i <= n; i++) {
      rate = (a[i] - b[i]) / ($5 - $4)
      line = line sprintf("  %s %.2f", name[i], rate)
      print name[i], rate >> "'"$work/rates"'"
    }
    print line
  }'
done

awk '
  { rates[$1] = rates[$1] " " $2; if (!($1 in seen)) { seen[$1] = 1; names[++count] = $1 } }
  END {
    ok = 1
    for (i = 1; i <= count; i++) {
      n = split(rates[names[i]], r, " ")
      for (x = 1; x <= n; x++) for (y = x + 1; y <= n; y++) if (r[y] < r[x]) { t = r[x]; r[x] = r[y]; r[y] = t }
      median = n % 2 ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2
      goal = names[i] == "sleep" ? "" : median <= 1 ? "  (goal: at most 1 a second: met)" : "  (goal: at most 1 a second: MISSED)"
      if (names[i] != "sleep" && median > 1) ok = 0
      printf "median  %-12s %6.2f a second%s\n", names[i], median, goal
    }
    # bench/quick.sh (KESTROVA_BENCH_QUICK=1) prints a missed goal without failing.
    exit ENVIRON["KESTROVA_BENCH_QUICK"] == "1" ? 0 : !ok
  }' "$work/rates"
