#!/usr/bin/env bash
# The report history at scale: generates histories of the given numbers of records (default
# 100000 and 1000000) in the system's record form, and measures as whole processes
# `kestrova history --limit 20`, `kestrova history` with a limit that takes in every record,
# `kestrova export-history csv`, `kestrova export-history txt` and the regeneration of the history pages (kestrova_history_pages_bench, which also writes
# both archives first): wall time and peak resident memory, from /usr/bin/time -v.
# Builds into build-bench (Release, KESTROVA_BUILD_BENCH=ON) unless a build folder is given.
# Usage: bench/history.sh [build-dir] [records...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)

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
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_STATE_HOME="$work/home/state"
mkdir -p "$HOME"
"$bin/kestrova" --version >/dev/null  # creates the data directory
data="$XDG_STATE_HOME/Tarnwick/Kestrova"

# Writes $2 records like the ones the probe appends, with a few failures among them.
generate() {
  python3 - "$1" "$2" <<'PY'
import hashlib, sys, uuid
path, count = sys.argv[1], int(sys.argv[2])
iid = str(uuid.UUID(int=0x0f8fad5bd9cb469fa16570867728950e))
with open(path, "w", encoding="utf-8", newline="\n") as f:
    for i in range(count):
        day, second = divmod(i * 300, 86400)
        stamp = "2024-%02d-%02dT%02d:%02d:%02d+00:00" % (
            1 + day // 28 % 12, 1 + day % 28, second // 3600, second // 60 % 60, second % 60)
        digest = hashlib.sha256(str(i).encode()).hexdigest()
        if i % 10 == 9:
            body = ('"status":"down","checked_at":"%s","latency_ms":30001,"http_status":null,'
                    '"bytes":0,"content_sha256":null,"error_class":"network_error",'
                    '"error_detail":"Timeout was reached, Verbindung zurückgesetzt"' % stamp)
        else:
            body = ('"status":"up","checked_at":"%s","latency_ms":%d,"http_status":200,'
                    '"bytes":%d,"content_sha256":"%s","error_class":null,"error_detail":null'
                    % (stamp, 300 + i % 700, 180000 + i % 5000, digest))
        f.write('{"installation_id":"%s","lease_id":%d,%s,"location_cell":"52.551,13.434",'
                '"server_response":{"accepted":true,"report_id":%d,"next":"poll"}}\n'
                % (iid, 1000000 + i, body, 5000000 + i))
PY
}

# Runs a command under /usr/bin/time -v; prints "seconds peak-MiB".
measure() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
    /Maximum resident set size/ { kb = $2 }
    END { printf "%.2f %.1f", s, kb / 1024 }' "$work/time.txt"
}

printf '%-10s %-9s %-26s %9s %10s\n' records "file MiB" operation seconds "peak MiB"
for n in "${sizes[@]}"; do
  generate "$data/history.jsonl" "$n"
  size=$(awk -v b="$(stat -c %s "$data/history.jsonl")" 'BEGIN { printf "%.1f", b / 1048576 }')
  for op in "history --limit 20" "history --limit $n" "export-history csv" "export-history txt" \
    "pages"; do
    if [ "$op" = pages ]; then
      result=$(measure "$bin/kestrova_history_pages_bench")
      label="pages (+ both archives)"
    else
      # shellcheck disable=SC2086
      result=$(measure "$bin/kestrova" $op)
      label=$op
    fi
    read -r seconds peak <<<"$result"
    printf '%-10s %-9s %-26s %9s %10s\n' "$n" "$size" "$label" "$seconds" "$peak"
  done
  rm -f "$data"/meldehistorie*.html
done
