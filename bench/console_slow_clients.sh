#!/usr/bin/env bash
# Benchmark: how long `GET /healthz` takes on `sorbel-runner serve` (and on `web`) while CLIENTS
# connections (default 500) each trickle a header line every two seconds and never finish their
# heads, and then while as many send a whole sign-in head and trickle its body a byte every two
# seconds. Prints the slowest and the median of 20 /healthz requests, quiet and under each
# flood; the target is under a second. A measurement, not a test: it never fails on a missed
# figure.
#
#   bash bench/console_slow_clients.sh [CLIENTS]   (BUILD=<build folder>, default build;
#                                                  RUNNER=<program> overrides it)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clients=${1:-500}
runner=${RUNNER:-"$root/${BUILD:-build}/bin/sorbel-runner"}
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
work=$(mktemp -d -t sorbel-slow-clients-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 4096 2>/dev/null || true

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

measure() {  # $1 label, $2 port
  /usr/bin/python3 - "$2" "$clients" "$1" <<'PY'
import socket, statistics, sys, threading, time
port, clients, label = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def healthz_times(n=20):
    times = []
    for _ in range(n):
        t = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        while s.recv(4096):
            pass
        s.close()
        times.append(time.monotonic() - t)
    return times

def flooded(start, more):
    """/healthz times while `clients` connections send `start`, then `more` every 2 s."""
    stop = threading.Event()
    socks = []
    def trickle():
        # The slow clients reconnect when the server lets them go, as an attacker would.
        while not stop.is_set():
            for i, s in enumerate(socks):
                try:
                    s.send(more)
                except OSError:
                    try:
                        n = socket.create_connection(("127.0.0.1", port), timeout=5)
                        n.send(start)
                        socks[i] = n
                    except OSError:
                        pass
            stop.wait(2)
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.send(start)
        socks.append(s)
    threading.Thread(target=trickle, daemon=True).start()
    time.sleep(3)
    times = healthz_times()
    stop.set()
    for s in socks:
        s.close()
    return times

quiet = healthz_times()
heads = flooded(b"GET / HTTP/1.1\r\n", b"X-Slow: 1\r\n")
bodies = flooded(b"POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 4000\r\n\r\n{", b"1")
for name, ts in (("quiet", quiet), (f"{clients} trickling heads", heads), (f"{clients} trickling bodies", bodies)):
    print(f"{label} /healthz, {name}: median {statistics.median(ts)*1000:.1f} ms, slowest {max(ts)*1000:.1f} ms")
PY
}

port=$(free_port)
mkdir -p "$work/ws" "$work/dist"
echo '<html></html>' >"$work/dist/index.html"
"$runner" serve --port "$port" --workspace "$work/ws" >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
for _ in $(seq 200); do grep -q "reachable only" "$work/serve.err" 2>/dev/null && break; sleep 0.05; done
measure serve "$port"

port=$(free_port)
"$runner" web --port "$port" --workspace "$work/ws" --dist "$work/dist" >"$work/web.out" 2>"$work/web.err" &
pids+=($!)
for _ in $(seq 200); do
  /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), timeout=1)" 2>/dev/null && break
  sleep 0.05
done
measure web "$port"
