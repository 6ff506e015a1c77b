#!/usr/bin/env bash
# Benchmark: time from sending POST /api/run_stream to the stream's head and to its first event
# frame, and to the result frame, on `sorbel-runner web` with a three-node CSV pipeline (source,
# filter, sink). RUNS streamed runs one after another; prints the median and the worst of each.
# A measurement, not a test: it never fails on a missed figure.
#
#   bash bench/editor_stream_first_frame.sh [RUNS]   (default 20; BUILD=<build folder>, default
#                                                     build; RUNNER=<program> overrides it)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-20}
runner=${RUNNER:-"$root/${BUILD:-build}/bin/sorbel-runner"}
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
work=$(mktemp -d -t sorbel-editor-stream-bench-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/ws/dist"
echo '<html></html>' >"$work/ws/dist/index.html"
printf 'id,amount\n1,10\n2,30\n3,50\n' >"$work/ws/orders.csv"
cd "$work/ws"
env -u SORBEL_CONSOLE_TOKEN "$runner" web --dist dist --port "$port" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do
  grep -q "schedules" "$work/err" 2>/dev/null && break
  sleep 0.05
done
grep -q "schedules" "$work/err" || { echo "bench: web did not start:" >&2; cat "$work/err" >&2; exit 2; }

/usr/bin/python3 - "$port" "$runs" <<'PY'
import json, socket, statistics, sys, time
port, runs = int(sys.argv[1]), int(sys.argv[2])
doc = {"nodes": [
  {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
  {"id": "keep", "type": "transform", "position": {"x": 1, "y": 0},
   "data": {"label": "Big", "componentId": "xf.filter", "properties": {"predicate": "amount >= 20"}}},
  {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
   "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]}
body = json.dumps({"pipeline": doc, "pipelineId": "orders"}).encode()
request = (b"POST /api/run_stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
heads, firsts, results = [], [], []
for _ in range(runs):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(60)
    t0 = time.perf_counter()
    s.sendall(request)
    data, head_at, first_at = b"", None, None
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        now = time.perf_counter()
        if head_at is None and b"\r\n\r\n" in data:
            head_at = now
        if first_at is None and b"\r\n\r\ndata: " in data and data.find(b"\n\n", data.find(b"\r\n\r\ndata: ") + 4) >= 0:
            first_at = now
    s.close()
    if b"event: result" not in data:
        sys.exit("bench: a stream ended without its result frame")
    heads.append((head_at - t0) * 1000)
    firsts.append((first_at - t0) * 1000)
    results.append((time.perf_counter() - t0) * 1000)
for name, xs in (("head", heads), ("first frame", firsts), ("result frame", results)):
    print(f"{name:13} median {statistics.median(xs):7.1f} ms   worst {max(xs):7.1f} ms   ({runs} runs)")
PY
