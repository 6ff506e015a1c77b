#!/usr/bin/env bash
# Benchmark: the REST source landing ROWS rows (default 1,000,000) served in pages of PAGE rows
# (default 10,000) by a loopback HTTP server (a small /usr/bin/python3 http.server that holds every page
# in memory and answers offset-paged GETs over keep-alive connections), against our duckdb
# program reading the same pages from files (read_json over the page files) into a table. Each
# figure is the whole program: the runner's covers its start, the plan, the requests, the JSON
# parse of every page, the spill and DuckDB's typed load of it; duckdb's its start and its read.
# Target: the REST source within 2x of duckdb's time. A measurement, not a test: it never fails
# on a missed target.
#
#   bash bench/rest_source_pages.sh [ROWS] [PAGE]   (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rows=${1:-1000000}
page=${2:-10000}
build="$root/${BUILD:-build}"
runner="$build/bin/sorbel-runner"
duckdb="$build/bin/duckdb"
python=/usr/bin/python3
for p in "$runner" "$duckdb" "$python"; do
  [ -x "$p" ] || { echo "bench: $p not found; build first (cmake --build build --target sorbel-runner duckdb)" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-rest-bench-XXXXXX)
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/pages"

pages=$(( (rows + page - 1) / page ))
# One file per page, each a JSON array of its rows, named by the offset that asks for it.
{
  echo "CREATE TABLE r AS SELECT i AS id, 'customer-' || (i % 977) AS name, round(i * 0.37, 2) AS amount,"
  echo "  TIMESTAMP '2024-01-01' + INTERVAL (i) SECOND AS updated_at, i % 3 = 0 AS active FROM range($rows) t(i);"
  for ((p = 0; p < pages; p++)); do
    off=$((p * page))
    echo "COPY (SELECT * FROM r WHERE id >= $off AND id < $((off + page)) ORDER BY id)" \
      "TO '$work/pages/page-$(printf %08d "$off").json' (FORMAT JSON, ARRAY true);"
  done
} | "$duckdb" :memory: -no-init -bail >/dev/null
bytes=$(cat "$work"/pages/*.json | wc -c)

cat > "$work/server.py" <<'PY'
import http.server, os, sys, urllib.parse
folder = sys.argv[1]
pages = {}
for name in os.listdir(folder):
    with open(os.path.join(folder, name), "rb") as f:
        pages[int(name[5:13])] = f.read()
class Pages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        body = pages.get(int(query.get("offset", ["0"])[0]), b"[]")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
"$python" "$work/server.py" "$work/pages" > "$work/port" &
server_pid=$!
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -1 "$work/port")

cat > "$work/rest.json" <<JSON
{"nodes":[{"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"API","componentId":"src.rest",
 "properties":{"url":"http://127.0.0.1:$port/rows","paginationType":"offset","pageSize":$page,"maxPages":$((pages + 1))}}}],
 "edges":[]}
JSON

now_ns() { date +%s%N; }
timed() {  # prints the wall time of the command in ns
  local a b
  a=$(now_ns)
  "$@" > "$work/last.out" 2>&1 || { cat "$work/last.out" >&2; echo "bench: $1 failed" >&2; exit 1; }
  b=$(now_ns)
  echo $((b - a))
}

duck=$(timed "$duckdb" "$work/duck.duckdb" -no-init -bail -c \
  "CREATE OR REPLACE TABLE src AS SELECT * FROM read_json('$work/pages/page-*.json', format='array')")
rest=$(timed env SORBEL_WORKSPACE="$work" ${PROFILE:+perf record -g -o "$PROFILE"} "$runner" --pipeline "$work/rest.json")
grep -o 'rest: materialized [0-9]* rows ([0-9]* page(s))' "$work/last.out" || true

printf 'rows: %d in %d pages of %d (%d bytes of JSON)\n' "$rows" "$pages" "$page" "$bytes"
printf 'duckdb read_json of the page files  %8.2f s  %9d rows/s\n' "$(echo "$duck / 1000000000" | bc -l)" \
  $((rows * 1000000000 / duck))
printf 'src.rest over loopback HTTP          %8.2f s  %9d rows/s  (%.2fx duckdb'"'"'s time)\n' \
  "$(echo "$rest / 1000000000" | bc -l)" $((rows * 1000000000 / rest)) "$(echo "$rest / $duck" | bc -l)"
echo "target: src.rest within 2x of duckdb's time"
