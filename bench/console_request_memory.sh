#!/usr/bin/env bash
# Benchmark: how much memory `sorbel-runner serve` takes while BODIES requests (default 8) at once
# each send a 31 MiB JSON body of small numbers, the densest kind to parse, to a route that reads
# it. Prints the server's resident size before and its peak afterwards, and how the requests
# were answered (refused 413 before any parse, or queued 503). The target: the peak stays within
# the 256 MiB that bodies and their parsing may take together, plus the server's own size. A
# measurement, not a test: it never fails on a missed figure.
#
#   bash bench/console_request_memory.sh [BODIES]   (BUILD=<build folder>, default build;
#                                                   RUNNER=<program> overrides it)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bodies=${1:-8}
runner=${RUNNER:-"$root/${BUILD:-build}/bin/sorbel-runner"}
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
work=$(mktemp -d -t sorbel-request-memory-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/ws"
"$runner" serve --port "$port" --workspace "$work/ws" >"$work/serve.out" 2>"$work/serve.err" &
pid=$!
for _ in $(seq 200); do grep -q "reachable only" "$work/serve.err" 2>/dev/null && break; sleep 0.05; done

/usr/bin/python3 - "$port" "$bodies" "$pid" <<'PY'
import collections, socket, sys, threading
port, bodies, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def status_kib(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0

body = b'{"id":"p","steps":[' + b"0," * (31 * 1024 * 1024 // 2 - 16) + b'0]}'
head = (f"POST /api/plans HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n").encode()
answers = collections.Counter()
lock = threading.Lock()

def post():
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.sendall(head + body)
    s.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    with lock:
        answers[reply.split(b"\r\n", 1)[0].decode(errors="replace")] += 1

before = status_kib("VmRSS")
threads = [threading.Thread(target=post) for _ in range(bodies)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(f"serve resident before: {before / 1024:.0f} MiB, peak during {bodies} bodies of 31 MiB: "
      f"{status_kib('VmHWM') / 1024:.0f} MiB")
for line, n in sorted(answers.items()):
    print(f"  {n} x {line}")
PY
