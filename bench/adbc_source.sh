#!/usr/bin/env bash
# Benchmark: src.adbc over DuckDB's own ADBC driver (libduckdb.so beside the duckdb program)
# landing ROWS rows (default 10,000,000) through the Arrow writer helper, run by the real
# sorbel-runner, against our duckdb program copying the same SELECT to Parquet. Each is the
# median of RUNS runs (default 3); prints both rates and their ratio. The target: the ADBC
# source at least half the duckdb program's rows/s. Run it on a Release tree.
#
#   bash bench/adbc_source.sh      (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/${BUILD:-build}/bin"
runner="$bin/sorbel-runner"
duckdb="$bin/duckdb"
rows=${ROWS:-10000000}
runs=${RUNS:-3}
[ -x "$runner" ] && [ -x "$duckdb" ] || { echo "bench: $runner or $duckdb not found; build them first" >&2; exit 2; }
[ -e "$bin/libduckdb.so" ] || { echo "bench: $bin/libduckdb.so not found" >&2; exit 2; }

work=$(mktemp -d -t sorbel-bench-adbc-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

query="SELECT i AS id, i * 2 AS amount, 'customer_' || (i % 1000) AS name, i / 3.0 AS ratio FROM range($rows) t(i)"
cat > "$work/p.json" <<JSON
{"nodes": [
  {"id": "orders", "type": "source", "position": {"x": 0, "y": 0},
   "data": {"label": "Orders", "componentId": "src.adbc",
            "properties": {"driver": "$bin/libduckdb.so", "entrypoint": "duckdb_adbc_init", "query": "$query"}}}
], "edges": []}
JSON

adbc_ms=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  "$runner" --pipeline "$work/p.json" --duckdb "$duckdb" > "$work/run.out" 2>&1 || { cat "$work/run.out" >&2; exit 1; }
  adbc_ms+=($(( $(now_ms) - start )))
done
grep -q "materialized $rows rows" "$work/run.out" || { echo "bench: the run did not land $rows rows" >&2; cat "$work/run.out" >&2; exit 1; }

copy_ms=()
for _ in $(seq "$runs"); do
  rm -f "$work/copy.parquet"
  start=$(now_ms)
  echo "COPY ($query) TO '$work/copy.parquet' (FORMAT parquet);" | "$duckdb" > /dev/null
  copy_ms+=($(( $(now_ms) - start )))
done

a=$(printf '%s\n' "${adbc_ms[@]}" | median)
c=$(printf '%s\n' "${copy_ms[@]}" | median)
awk -v r="$rows" -v a="$a" -v c="$c" 'BEGIN {
  ar = r / (a / 1000.0); cr = r / (c / 1000.0);
  printf "src.adbc (runner, helper): %d ms, %.0f rows/s\n", a, ar;
  printf "duckdb COPY to Parquet:    %d ms, %.0f rows/s\n", c, cr;
  printf "ratio: %.2f (target >= 0.50)\n", ar / cr }'
