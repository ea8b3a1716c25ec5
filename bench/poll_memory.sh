#!/usr/bin/env bash
# Peak resident memory of `kestrova poll` carrying out a probe of a 2,000,001-byte answer.
# A loopback HTTPS server stands in for the MPC host: the program reaches it through a proxy
# on the loopback (https_proxy), which answers the tunnel request for the MPC host by
# connecting to that server, whose certificate names the MPC host and is trusted through
# SSL_CERT_FILE; no name is looked up. A loopback HTTP server stands in for the coordination
# server and hands out an assignment that is due at once. The poll runs RUNS times (each in a
# new data directory, so each registers, polls and probes); the script prints the median and
# the largest peak.
# Goal: at most 12 MiB.
# Usage: bench/poll_memory.sh [build-dir] [runs]
# With KESTROVA_BENCH_QUICK=1 (bench/quick.sh) a missed goal is printed but not an error.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-5}
bin="$(pwd)/$build/bin/kestrova"
[ -x "$bin" ] || { echo "build first: scripts/build.sh $build" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
mpc_host=$(sed -n 's/^KESTROVA_MPC_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$mpc_host" ] || { echo "no KESTROVA_MPC_HOST in $build/CMakeCache.txt" >&2; exit 1; }
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$mpc_host" \
  -addext "subjectAltName=DNS:$mpc_host" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

python3 - "$work" "$port" <<'PY' &
import http.server, ssl, sys
work, port = sys.argv[1], int(sys.argv[2])
body = b"n" * 2000001
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", str(len(body)))
        self.end_headers(); self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(work + "/cert.pem", work + "/key.pem")
s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
PY
pids+=($!)
python3 - >"$work/coord_port" <<'PY' &
import http.server, json
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data)
    def do_GET(self): self.reply(404, {})
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path == "/api/v1/register": self.reply(200, {"client_secret": "s"})
        elif self.path == "/api/v1/poll":
            self.reply(200, {"assignment": {"lease_id": 1, "lease_token": "t",
                "due_at": "2000-01-01T00:00:00Z", "expires_at": "2999-01-01T00:00:00Z"}})
        else: self.reply(200, {"accepted": True})
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
pids+=($!)
# The proxy: a CONNECT for the MPC host's port 443 is tunnelled to the HTTPS server above.
python3 - "$port" "$mpc_host" >"$work/proxy_port" <<'PY' &
import socket, sys, threading
port, host = int(sys.argv[1]), sys.argv[2]
def pipe(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try: s.shutdown(socket.SHUT_RDWR)
            except OSError: pass
def serve(client):
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(4096)
        if not data: client.close(); return
        head += data
    if not head.startswith(f"CONNECT {host}:443 ".encode()):
        client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); client.close(); return
    upstream = socket.create_connection(("127.0.0.1", port))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)
listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(8)
print(listener.getsockname()[1], flush=True)
while True:
    threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
PY
pids+=($!)
for _ in $(seq 50); do [ -s "$work/coord_port" ] && [ -s "$work/proxy_port" ] && break; sleep 0.1; done
sleep 0.5
export SSL_CERT_FILE="$work/cert.pem"
export https_proxy="http://127.0.0.1:$(cat "$work/proxy_port")" no_proxy=127.0.0.1
unset HTTPS_PROXY ALL_PROXY all_proxy
peaks=()
for run in $(seq "$runs"); do
  export HOME="$work/home$run"
  export XDG_STATE_HOME="$HOME/state"
  mkdir -p "$HOME"
  /usr/bin/time -v -o "$work/time.txt" "$bin" \
    --server "http://127.0.0.1:$(cat "$work/coord_port")" poll >"$work/out.json"
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["probe_result"]; print("probe:", r["status"], r["http_status"], r["bytes"], r["error_class"])' "$work/out.json"
  peaks+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")")
done
printf '%s\n' "${peaks[@]}" | sort -n | awk -v runs="$runs" '
  { kib[NR] = $1 }
  END {
    median = NR % 2 ? kib[(NR + 1) / 2] : (kib[NR / 2] + kib[NR / 2 + 1]) / 2
    ok = median <= 12 * 1024
    printf "peak resident memory of kestrova poll: median %.1f MiB, largest %.1f MiB (%d runs); %s (goal: at most 12 MiB)\n",
      median / 1024, kib[NR] / 1024, runs, ok ? "meets the goal" : "MISSES the goal"
    exit !ok
  }' || { [ "${KESTROVA_BENCH_QUICK:-0}" = 1 ] || exit 1; }
