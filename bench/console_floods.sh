#!/usr/bin/env bash
# Benchmark: how `sorbel-runner serve` and `web` answer under two floods, and what memory they
# take. Prints, for each server, the median and slowest of 20 `GET /healthz` and of 20 signed-in
# requests (an API key's `GET /api/whoami` on serve, its `POST /api/cmd/settings_load_context_vars`
# on web), quiet and under each flood, with the server's peak resident size (VmHWM) after it:
#
# - wrong tokens: CLIENTS (default 300) clients, each bound to another 127.x.y.z address, send
#   `Authorization: Bearer` with a wrong token over and over for SECONDS (default 15);
# - large answers read slowly: READERS (default 100) clients each ask for a PIPELINE_MIB (default
#   12) MiB pipeline (serve: GET /api/pipeline; web: POST /api/fs/read) and read the answer at
#   a few KiB a second.
#
# The targets: /healthz and the signed-in requests within 100 ms under both floods, and the peak
# within the 256 MiB the answers in flight may hold plus the server's own size. A measurement,
# not a test: it never fails on a missed figure. Bounded loops on loopback only.
#
#   bash bench/console_floods.sh   (BUILD=<build folder>, default build; RUNNER=<program> overrides
#                                   it; CLIENTS, FLOOD_SECONDS, READERS, PIPELINE_MIB)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runner=${RUNNER:-"$root/${BUILD:-build}/bin/sorbel-runner"}
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
work=$(mktemp -d -t sorbel-floods-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 8192 2>/dev/null || true

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
admin=bench-floods-admin-token

mkdir -p "$work/ws/pipelines" "$work/dist"
echo '<html></html>' >"$work/dist/index.html"
# A large pipeline: many nodes of ordinary properties, about PIPELINE_MIB MiB of JSON.
/usr/bin/python3 - "$work/ws/pipelines/big.json" "${PIPELINE_MIB:-12}" <<'PY'
import json, sys
path, mib = sys.argv[1], int(sys.argv[2])
nodes, size, i = [], 0, 0
while size < mib * 1024 * 1024:
    node = {"id": f"n{i}", "type": "transform", "position": {"x": i, "y": 0},
            "data": {"label": f"step {i}", "componentId": "code.sql",
                     "properties": {"sql": "SELECT * FROM input WHERE amount > 10 -- " + "x" * 400}}}
    size += len(json.dumps(node)) + 2
    nodes.append(node)
    i += 1
json.dump({"nodes": nodes, "edges": []}, open(path, "w"))
PY

# An operator API key for the signed-in requests, made through the console's own route.
api_key() {  # $1 port
  /usr/bin/python3 - "$1" "$admin" <<'PY'
import json, sys, urllib.request
port, admin = sys.argv[1], sys.argv[2]
req = urllib.request.Request(f"http://127.0.0.1:{port}/api/admin/keys", method="POST",
                             data=json.dumps({"label": "bench", "role": "operator"}).encode(),
                             headers={"Authorization": f"Bearer {admin}", "Content-Type": "application/json"})
print(json.load(urllib.request.urlopen(req, timeout=60))["key"])
PY
}

wait_port() {
  for _ in $(seq 400); do
    /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), timeout=1)" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

measure() {  # $1 label, $2 port, $3 pid, $4 api key, $5 flood (tokens or answers)
  /usr/bin/python3 - "$1" "$2" "$3" "$4" "$5" "${CLIENTS:-300}" "${FLOOD_SECONDS:-15}" "${READERS:-100}" <<'PY'
import json, socket, statistics, sys, threading, time
label, port, pid, key, which = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
clients, seconds, readers = int(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8])
web = label == "web"

def hwm_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0

def exchange(raw, source=None, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0) if source else None)
    s.sendall(raw)
    reply = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        reply += chunk
    s.close()
    return reply

def post(path, body, headers=""):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n{headers}"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()

healthz = f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
signed_in = (post("/api/cmd/settings_load_context_vars", "{}", f"Authorization: Bearer {key}\r\n") if web else
             f"GET /api/whoami HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {key}\r\n\r\n".encode())

def timed(raw, n=20):
    times = []
    for _ in range(n):
        t = time.monotonic()
        reply = exchange(raw)
        times.append(time.monotonic() - t)
        if not reply.startswith(b"HTTP/1.1 200"):
            times[-1] = float("inf")
    return times

def show(name, raw):
    ts = timed(raw)
    finite = [t for t in ts if t != float("inf")]
    failed = len(ts) - len(finite)
    med = statistics.median(finite) * 1000 if finite else float("nan")
    worst = max(finite) * 1000 if finite else float("nan")
    return f"{name}: median {med:.1f} ms, slowest {worst:.1f} ms" + (f", {failed} not answered 200" if failed else "")

def report(flood):
    print(f"{label} {flood}: {show('/healthz', healthz)}; {show('signed-in', signed_in)}; peak {hwm_mib():.0f} MiB",
          flush=True)

report("quiet")
lock = threading.Lock()

def wrong_tokens():
  """Wrong tokens from many addresses."""
  stop = threading.Event()
  wrong = (post("/api/cmd/settings_load_context_vars", "{}", "Authorization: Bearer wrong-token-@N@\r\n") if web else
           b"GET /api/whoami HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer wrong-token-@N@\r\n\r\n" % port)
  answers = {}
  def flood(i):
      source = f"127.{1 + i // 250 % 250}.{i % 250}.{1 + i // 62500}"
      n = 0
      while not stop.is_set():
          try:
              reply = exchange(wrong.replace(b"@N@", str(n).encode()), source=source, timeout=20)
              status = reply.split(b"\r\n", 1)[0].decode(errors="replace")
          except OSError as e:
              status = type(e).__name__
          with lock:
              answers[status] = answers.get(status, 0) + 1
          n += 1
  threads = [threading.Thread(target=flood, args=(i,), daemon=True) for i in range(clients)]
  for t in threads:
      t.start()
  time.sleep(min(3.0, seconds / 2))
  report(f"{clients} addresses sending wrong tokens")
  if seconds > 3.0:
      time.sleep(seconds - 3.0)
  stop.set()
  for t in threads:
      t.join(timeout=30)
  print(f"{label} wrong-token answers: " + ", ".join(f"{v} {k}" for k, v in sorted(answers.items())), flush=True)

def large_answers():
  """Large answers read slowly."""
  big = (post("/api/fs/read", json.dumps({"path": "pipelines/big.json"}), f"Authorization: Bearer {key}\r\n") if web else
         f"GET /api/pipeline?file=pipelines/big.json HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {key}\r\n\r\n".encode())
  stop = threading.Event()
  statuses = {}
  def slow_reader():
      try:
          s = socket.create_connection(("127.0.0.1", port), timeout=120)
          s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
          s.sendall(big)
          first = s.recv(64)
          with lock:
              status = first.split(b"\r\n", 1)[0].decode(errors="replace")
              statuses[status] = statuses.get(status, 0) + 1
          while not stop.is_set():
              if not s.recv(2048):
                  break
              stop.wait(0.5)
          s.close()
      except OSError:
          pass
  threads = [threading.Thread(target=slow_reader, daemon=True) for _ in range(readers)]
  for t in threads:
      t.start()
  time.sleep(5)
  report(f"{readers} slow readers of a large answer")
  stop.set()
  for t in threads:
      t.join(timeout=30)
  print(f"{label} large-answer statuses: " + ", ".join(f"{v} {k}" for k, v in sorted(statuses.items())), flush=True)

wrong_tokens() if which == "tokens" else large_answers()
PY
}

# Each flood on a server of its own, so that each peak is that flood's.
key=
for face in serve web; do
  for flood in tokens answers; do
    port=$(free_port)
    if [ "$face" = serve ]; then
      "$runner" serve --port "$port" --workspace "$work/ws" --token "$admin" >"$work/$face.out" 2>"$work/$face.err" &
    else
      "$runner" web --port "$port" --workspace "$work/ws" --dist "$work/dist" --token "$admin" \
        >"$work/$face.out" 2>"$work/$face.err" &
    fi
    pids+=($!)
    wait_port "$port"
    [ -n "$key" ] || key=$(api_key "$port")
    measure "$face" "$port" "${pids[-1]}" "$key" "$flood"
    kill "${pids[-1]}" 2>/dev/null || true
    wait "${pids[-1]}" 2>/dev/null || true
  done
done
