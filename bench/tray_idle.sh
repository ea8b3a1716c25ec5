#!/usr/bin/env bash
# The idle tray: resident memory after start and CPU use over a minute of idle, with its
# worker polling the local coordination server. The tray runs under Xvfb with a tray host
# from tests/gui/desktop.sh: trayer (XEmbed), or a StatusNotifierWatcher and a notification
# daemon (python3-dbusmock), or both one after the other. Assignments fall due only a day
# after they are handed out, so no probe runs and nothing leaves the machine.
# Each host is measured RUNS times (a new desktop and tray each time); the memory goal is
# judged on the median.
# Goals: at most 35 MB (35,000,000 bytes) resident, well under one percent of a core.
# Usage: bench/tray_idle.sh [build-dir] [xembed|sni|both] [idle-seconds] [settle-seconds] [runs]
# With KESTROVA_BENCH_QUICK=1 (bench/quick.sh) a missed goal is printed but not an error.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build}" && pwd)
modes=${2:-both}
idle=${3:-60}
settle=${4:-10}
runs=${5:-3}
[ "$modes" = both ] && modes="xembed sni"
for f in kestrova kestrova-local-server libkestrova_tray_qt.so; do
  [ -e "$build/bin/$f" ] || { echo "$build/bin/$f is missing: build first" >&2; exit 1; }
done
. "$root/tests/gui/desktop.sh"
ticks=$(getconf CLK_TCK)

# utime + stime of a process, in clock ticks (fields 14 and 15 after the command's name).
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# A figure in KiB from /proc/PID/status or, for the proportional share, smaps_rollup.
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
pss() { awk '$1 == "Pss:" { print $2 }' "/proc/$1/smaps_rollup"; }
now() { date +%s.%N; }
contact() { sed -n 's/.*"last_server_contact_at": *"\([^"]*\)".*/\1/p' "$config" 2>/dev/null; }

result=0
for mode in $modes; do
  missing=$(desktop_missing "$mode")
  [ -z "$missing" ] || { echo "$mode: skipped, $missing"; continue; }
  resident=()
  for run in $(seq "$runs"); do
  work=$(mktemp -d)
  trap 'desktop_cleanup; rm -rf "$work"' EXIT
  desktop_start "$mode" || exit 1

  KESTROVA_SERVER_KEY=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n') \
    "$build/bin/kestrova-local-server" --port 0 --port-file "$work/port" --poll-after 15 \
    --due-delay 86400 >"$work/server.log" 2>&1 &
  desktop_track $!
  wait_for 100 test -s "$work/port" || { cat "$work/server.log" >&2; exit 1; }

  "$build/bin/kestrova" --server "http://127.0.0.1:$(cat "$work/port")" tray \
    >"$work/tray.out" 2>"$work/tray.err" &
  tray=$!
  desktop_track "$tray"
  # Started: the first status and poll have reached the server (registered, a contact time).
  started() {
    config=$(find "$XDG_STATE_HOME" -name config.json 2>/dev/null | head -n 1)
    [ -n "$config" ] && grep -q '"last_server_contact_at": *"' "$config" &&
      grep -q '"client_secret": *"..*"' "$config"
  }
  wait_for 300 started ||
    { echo "$mode: the tray did not reach the server: $(cat "$work/tray.err")" >&2; exit 1; }
  sleep "$settle"

  rss=$(kib "$tray" VmRSS)
  anon=$(kib "$tray" RssAnon)
  file=$(kib "$tray" RssFile)
  threads=$(kib "$tray" Threads)
  shared=$(pss "$tray")
  first_contact=$(contact)
  t0=$(now)
  c0=$(cpu_ticks "$tray")
  sleep "$idle"
  c1=$(cpu_ticks "$tray")
  t1=$(now)
  last_contact=$(contact)
  kill -0 "$tray" || { echo "$mode: the tray ended: $(cat "$work/tray.err")" >&2; exit 1; }

  awk -v mode="$mode" -v rss="$rss" -v anon="$anon" -v file="$file" -v threads="$threads" -v pss="$shared" \
    -v c="$((c1 - c0))" -v hz="$ticks" -v t0="$t0" -v t1="$t1" -v settle="$settle" \
    -v first="$first_contact" -v last="$last_contact" '
    BEGIN {
      seconds = t1 - t0
      cpu = c / hz
      share = 100 * cpu / seconds
      bytes = rss * 1024
      printf "%s: resident %.1f MB = %.1f MiB (anonymous %.1f MiB, mapped files %.1f MiB; proportional share %.1f MiB), %d threads, %d s after the first contact\n",
        mode, bytes / 1e6, rss / 1024, anon / 1024, file / 1024, pss / 1024, threads, settle
      printf "%s: CPU %.2f s in %.1f s of idle = %.3f%% of a core (server contact %s, then %s)\n",
        mode, cpu, seconds, share, first, last
      cpu_ok = share < 0.25
      printf "%s: CPU %s (goal: well under 1%% of a core, taken as under 0.25%%)\n",
        mode, cpu_ok ? "meets the goal" : "MISSES the goal"
      exit !cpu_ok
    }' || result=1
  resident+=("$rss")

  kill -INT "$tray"
  wait "$tray" 2>/dev/null || true
  desktop_cleanup
  rm -rf "$work"
  trap - EXIT
  done
  printf '%s\n' "${resident[@]}" | sort -n | awk -v mode="$mode" '
    { kib[NR] = $1 }
    END {
      median = NR % 2 ? kib[(NR + 1) / 2] : (kib[NR / 2] + kib[NR / 2 + 1]) / 2
      ok = median * 1024 <= 35e6
      printf "%s: resident memory, median of %d runs: %.1f MB (%.1f to %.1f MB); %s (goal: at most 35 MB)\n",
        mode, NR, median * 1024 / 1e6, kib[1] * 1024 / 1e6, kib[NR] * 1024 / 1e6,
        ok ? "meets the goal" : "MISSES the goal"
      exit !ok
    }' || result=1
done
[ "${KESTROVA_BENCH_QUICK:-0}" = 1 ] && exit 0
exit "$result"
