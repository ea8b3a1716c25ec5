#!/usr/bin/env bash
# Timing fidelity of the probe against a loopback server serving 2,000,000 bytes: the probe's
# latency_ms, the transfer library's own total time of the same exchange, and an
# independent `curl -w '%{time_total}'` of the same download. Prints the medians and the
# median differences in milliseconds.
# Builds into build-bench (Release, KESTROVA_BUILD_BENCH=ON) unless a build folder is given.
# Usage: bench/probe_timing.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-31}
if [ "$build" = build-bench ]; then
  scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_BENCH=ON \
    -DKESTROVA_BUILD_TESTS=OFF >"${TMPDIR:-/tmp}/kestrova-bench-build.log" 2>&1 || {
    cat "${TMPDIR:-/tmp}/kestrova-bench-build.log" >&2
    exit 1
  }
fi
program="$(pwd)/$build/bin/kestrova_probe_timing_bench"
[ -x "$program" ] || { echo "missing $program: configure $build with -DKESTROVA_BUILD_BENCH=ON" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl (package curl)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
head -c 2000000 /dev/zero | tr '\0' 'n' >"$work/neocp.txt"
python3 - "$work" >"$work/port" <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.keywords["directory"] = sys.argv[1]
http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
server_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/neocp.txt"

"$program" "$url" "$runs" >"$work/probe.txt"
for _ in $(seq "$runs"); do
  curl -s -o /dev/null -H 'Accept-Encoding: identity' -w '%{time_total}\n' "$url"
done >"$work/curl.txt"

python3 - "$work/probe.txt" "$work/curl.txt" <<'PY'
import statistics, sys
probe = [line.split() for line in open(sys.argv[1])]
latency = [int(p[0]) for p in probe]
library = [float(p[1]) for p in probe]
assert all(int(p[2]) == 2000000 for p in probe), "unexpected byte count"
curl = [float(line) * 1000 for line in open(sys.argv[2])]
print("runs: %d, 2,000,000 bytes over loopback HTTP" % len(latency))
print("median latency_ms (probe):          %8.3f" % statistics.median(latency))
print("median libcurl total (same run):    %8.3f ms" % statistics.median(library))
print("median curl -w time_total:          %8.3f ms" % statistics.median(curl))
print("median of latency_ms - libcurl:     %8.3f ms" % statistics.median(
    [a - b for a, b in zip(latency, library)]))
print("median latency_ms - median curl:    %8.3f ms" % (
    statistics.median(latency) - statistics.median(curl)))
PY
