#!/usr/bin/env bash
# Cold start of the command-line program: `kestrova --version` creates the Client, which
# reads config.json (and leaves it alone, since nothing changes), against a trivial process.
# Prints the median of each and their ratio; the goal is at most 2.5 times the trivial
# process. Usage: bench/cold_start.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-200}
bin="$(pwd)/$build/bin/kestrova"
[ -x "$bin" ] || { echo "build first: scripts/build.sh $build" >&2; exit 1; }

sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox"
export XDG_STATE_HOME="$sandbox/state"
"$bin" --version >/dev/null  # the first start creates the data directory

hyperfine --style basic --warmup 10 --runs "$runs" -N \
  --export-json "$sandbox/result.json" \
  "$bin --version" "/bin/true" >/dev/null

python3 - "$sandbox/result.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
m = {r["command"]: r["median"] for r in results}
kestrova = next(v for k, v in m.items() if "kestrova" in k)
trivial = m["/bin/true"]
print(f"kestrova --version  median {kestrova * 1000:.3f} ms")
print(f"/bin/true           median {trivial * 1000:.3f} ms")
print(f"ratio               {kestrova / trivial:.1f}x")
PY
