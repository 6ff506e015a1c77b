#!/usr/bin/env bash
# Benchmark: src.gizmosql landing ROWS rows (default 1,000,000) from the tests' fake Flight SQL
# server (bench/gizmosql_fake_server: no GizmoSQL server is packaged here), run by the real
# sorbel-runner, against our duckdb program copying the same SELECT to Parquet. Each is the
# median of RUNS runs (default 3); prints both rates and their ratio. The target: the source at
# least half the duckdb program's rows/s. Run it on a Release tree.
#
#   bash bench/gizmosql_source.sh      (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/${BUILD:-build}"
runner="$build/bin/sorbel-runner"
duckdb="$build/bin/duckdb"
fake="$build/bench/gizmosql_fake_server"
rows=${ROWS:-1000000}
runs=${RUNS:-3}
for p in "$runner" "$duckdb" "$fake"; do
  [ -x "$p" ] || { echo "bench: $p not found; build it first (cmake --build build --target sorbel-runner duckdb gizmosql_fake_server sorbel_bridges)" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-bench-gizmosql-XXXXXX)
mkfifo "$work/fake.in"
"$fake" "$rows" < "$work/fake.in" > "$work/fake.port" &
fake_pid=$!
exec 4> "$work/fake.in"  # the fake serves until this closes
trap 'exec 4>&-; wait "$fake_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 500); do [ -s "$work/fake.port" ] && break; sleep 0.01; done
port=$(head -n 1 "$work/fake.port")
[ -n "$port" ] || { echo "bench: the fake server gave no port" >&2; exit 1; }
cd "$work"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

query="SELECT i AS id, i * 2 AS amount, 'customer_' || (i % 1000) AS name, i / 3.0 AS ratio FROM range($rows) t(i)"
cat > "$work/p.json" <<JSON
{"nodes": [
  {"id": "orders", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Orders", "componentId": "src.gizmosql",
            "properties": {"host": "127.0.0.1", "port": $port, "username": "bench", "password": "bench",
                           "query": "$query"}}}
], "edges": []}
JSON

gizmo_ms=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  "$runner" --pipeline "$work/p.json" --duckdb "$duckdb" > "$work/run.out" 2>&1 || { cat "$work/run.out" >&2; exit 1; }
  gizmo_ms+=($(( $(now_ms) - start )))
done
grep -q "materialized $rows records" "$work/run.out" || { echo "bench: the run did not land $rows rows" >&2; cat "$work/run.out" >&2; exit 1; }

copy_ms=()
for _ in $(seq "$runs"); do
  rm -f "$work/copy.parquet"
  start=$(now_ms)
  echo "COPY ($query) TO '$work/copy.parquet' (FORMAT parquet);" | "$duckdb" > /dev/null
  copy_ms+=($(( $(now_ms) - start )))
done

g=$(printf '%s\n' "${gizmo_ms[@]}" | median)
c=$(printf '%s\n' "${copy_ms[@]}" | median)
awk -v r="$rows" -v g="$g" -v c="$c" 'BEGIN {
  gr = r / (g / 1000.0); cr = r / (c / 1000.0);
  printf "src.gizmosql (runner, fake server): %d ms, %.0f rows/s\n", g, gr;
  printf "duckdb COPY to Parquet:             %d ms, %.0f rows/s\n", c, cr;
  printf "ratio: %.2f (target >= 0.50)\n", gr / cr }'
