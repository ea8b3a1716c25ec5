#!/usr/bin/env bash
# Starts the local coordination server on a free loopback port and runs one kestrova command
# against it (default: run, the participation loop) in a data directory of its own: HOME and
# XDG_STATE_HOME point into a temporary folder, so the user's own installation is never
# touched. When the command ends (Ctrl+C ends `run`), the server stops and the folder goes.
#
# usage: scripts/local_run.sh BIN_DIR [COMMAND [ARGS...]]
set -euo pipefail
bin=$(cd "${1:?usage: scripts/local_run.sh BIN_DIR [COMMAND [ARGS...]]}" && pwd)
shift
[ $# -gt 0 ] || set -- run

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-local.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$work/home" "$work/state"

# A signing key for this run only; polls every 15 seconds, assignments due 20 seconds after
# they are handed out, so that a probe follows within the first minute.
KESTROVA_SERVER_KEY=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n') \
  "$bin/kestrova-local-server" --port 0 --port-file "$work/port" --poll-after 15 \
  --due-delay 20 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$work/port" ]; then
  echo "The local coordination server did not start." >&2
  exit 1
fi
url="http://127.0.0.1:$(cat "$work/port")"
echo "Local coordination server: $url" >&2
echo "Data directory for this run: $work/state/Tarnwick/Kestrova" >&2

status=0
HOME="$work/home" XDG_STATE_HOME="$work/state" "$bin/kestrova" --server "$url" "$@" || status=$?
exit "$status"
