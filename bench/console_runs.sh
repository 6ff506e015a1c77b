#!/usr/bin/env bash
# Benchmark: RUNS runs of a one-stage pipeline (csv -> csv) started through the console's
# POST /api/run/async on `sorbel-runner serve` with a pool of 4, against the same number of
# headless `sorbel-runner` runs, 4 at a time. Four copies of the pipeline are used, each run by
# one client in turn (a pipeline runs once at a time in a workspace, whoever starts it): a
# console client starts its run and polls GET /api/run/status until it is finished. Prints both
# wall times and the console's throughput as a share of the headless one (target: at least
# 0.9x). A measurement, not a test: it never fails on a missed figure.
#
#   bash bench/console_runs.sh [RUNS]   (default 200; BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-200}
bin="$root/${BUILD:-build}/bin"
runner="$bin/sorbel-runner"
for p in "$runner" "$bin/duckdb"; do
  [ -x "$p" ] || { echo "bench: $p not found; run 'make build' first" >&2; exit 2; }
done
[ -x /usr/bin/python3 ] || { echo "bench: /usr/bin/python3 not found" >&2; exit 2; }
work=$(mktemp -d -t sorbel-console-runs-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# workspace DIR: four copies of in.csv -> out<i>.csv
workspace() {
  mkdir -p "$1"
  printf 'id,amount\n1,10\n2,20\n3,30\n' >"$1/in.csv"
  for i in 0 1 2 3; do
    cat >"$1/p$i.json" <<JSON
{"nodes": [
 {"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "$1/in.csv"}}},
 {"id": "out", "position": {"x": 1, "y": 0},
  "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "$1/out$i.csv"}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]}
JSON
  done
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }
per_client=$(((runs + 3) / 4))
total=$((per_client * 4))

# Headless: each of 4 loops runs its own pipeline per_client times.
workspace "$work/headless"
start=$(now_ms)
for i in 0 1 2 3; do
  (for _ in $(seq "$per_client"); do
     SORBEL_DUCKDB_BIN="$bin/duckdb" "$runner" "$work/headless/p$i.json" >/dev/null 2>&1 || true
   done) &
done
wait
headless_ms=$(($(now_ms) - start))

# Console: the same through serve with a pool of 4.
workspace "$work/console"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
SORBEL_MAX_CONCURRENT_RUNS=4 SORBEL_DUCKDB_BIN="$bin/duckdb" "$runner" serve --port "$port" \
  --workspace "$work/console" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do
  grep -q "management console on" "$work/err" 2>/dev/null && break
  sleep 0.05
done
grep -q "management console on" "$work/err" || { echo "bench: serve did not start:" >&2; cat "$work/err" >&2; exit 2; }

console_ms=$(/usr/bin/python3 - "$port" "$per_client" <<'PY'
import json, sys, threading, time, urllib.request, urllib.error
port, per_client = int(sys.argv[1]), int(sys.argv[2])
base = f"http://127.0.0.1:{port}"
failures = []
retries = []

def call(method, path, body=None):
    req = urllib.request.Request(base + path, method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")

def client(i):
    for _ in range(per_client):
        for _attempt in range(200):
            status, body = call("POST", "/api/run/async", {"file": f"p{i}.json"})
            if status != 409: break
            # The run lock can outlive the finish by the moment a concurrent run's child
            # process holds it between its fork and its exec.
            retries.append(1)
            time.sleep(0.005)
        if status != 202:
            failures.append((status, body)); continue
        while True:
            _, st = call("GET", "/api/run/status?runId=" + body["runId"])
            if st.get("state") == "finished":
                if st.get("status") != "ok": failures.append(st)
                break
            time.sleep(0.005)

start = time.monotonic()
threads = [threading.Thread(target=client, args=(i,)) for i in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(int((time.monotonic() - start) * 1000))
if retries:
    print(f"bench: {len(retries)} starts were refused once by a lock that had not gone yet", file=sys.stderr)
if failures:
    print(f"bench: {len(failures)} console runs did not finish ok: {failures[:3]}", file=sys.stderr)
PY
)

printf 'bench: %d headless runs, 4 at a time: %d ms (%d.%02d runs/s)\n' "$total" "$headless_ms" \
  $((total * 1000 / headless_ms)) $(((total * 100000 / headless_ms) % 100))
printf 'bench: %d console async runs, pool of 4: %d ms (%d.%02d runs/s)\n' "$total" "$console_ms" \
  $((total * 1000 / console_ms)) $(((total * 100000 / console_ms) % 100))
printf 'bench: console throughput is %d.%02dx the headless runs (target: at least 0.9x)\n' \
  $((headless_ms / console_ms)) $(((headless_ms * 100 / console_ms) % 100))
