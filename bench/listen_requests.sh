#!/usr/bin/env bash
# Benchmark: requests per second of small POSTs to `sorbel-runner listen`, sent by 4 curl loops
# at once (each loop one curl process sending REQUESTS requests, one connection each, as the
# listener closes every connection after its answer). Prints the count answered 200, the wall
# time and the rate; the spool is checked to hold one record per 200. A measurement, not a
# test: it never fails on a missed figure.
#
#   bash bench/listen_requests.sh [REQUESTS]   (default 2000 per loop; BUILD=<build folder>,
#                                               default build; RUNNER=<program> overrides it)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
per_loop=${1:-2000}
loops=4
runner=${RUNNER:-"$root/${BUILD:-build}/bin/sorbel-runner"}
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
command -v curl >/dev/null || { echo "bench: curl not found" >&2; exit 2; }
work=$(mktemp -d -t sorbel-listen-bench-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$runner" listen --port "$port" --spool "$work/spool.ndjson" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do
  grep -q "Ctrl-C to stop." "$work/err" 2>/dev/null && break
  sleep 0.05
done
grep -q "Ctrl-C to stop." "$work/err" || { echo "bench: listen did not start:" >&2; cat "$work/err" >&2; exit 2; }

# One curl configuration per loop: REQUESTS transfers of a small JSON body.
for l in $(seq "$loops"); do
  for i in $(seq "$per_loop"); do
    printf 'url = "http://127.0.0.1:%s/hook"\ndata-binary = "{\\"loop\\":%s,\\"n\\":%s}"\n' "$port" "$l" "$i"
    printf 'header = "Content-Type: application/json"\noutput = "/dev/null"\nwrite-out = "%%{http_code}\\n"\nnext\n'
  done >"$work/loop$l.cfg"
done

start=${EPOCHREALTIME/./}
for l in $(seq "$loops"); do
  curl -s -K "$work/loop$l.cfg" >"$work/codes$l" 2>/dev/null &
done
wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
end=${EPOCHREALTIME/./}

ok=$(cat "$work"/codes* | grep -c '^200$' || true)
records=$(wc -l <"$work/spool.ndjson")
us=$((end - start))
rate=$((ok * 1000000 / us))
printf 'bench: listen answered %d of %d POSTs 200 in %d.%03d s from %d curl loops: %d requests/s\n' \
  "$ok" $((loops * per_loop)) $((us / 1000000)) $(((us / 1000) % 1000)) "$loops" "$rate"
printf 'bench: the spool holds %d records\n' "$records"
