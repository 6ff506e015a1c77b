#!/usr/bin/env bash
# Benchmark: a csv -> filter -> parquet pipeline through sorbel-runner against the same SQL
# run once through our duckdb program. Prints both wall times, their ratio and the fixed cost
# the runner adds per stage. Targets: ratio at most 1.10, per-stage overhead under 15 ms.
# Then the small run: the same three nodes over an 8-row file, the whole runner against one
# duckdb call of the same SQL, medians of SMALL_RUNS (default 11) each. Target: ratio at most 1.30.
# Then the join: JOIN_ROWS (default ROWS) rows joined with themselves on an md5 column through
# two csv sources, sorted and written to Parquet, against the same SQL through one duckdb call,
# medians of JOIN_RUNS (default 3) each. Target: ratio at most 1.10.
# A measurement, not a test: it never fails on a missed target.
#
#   bash bench/run.sh [ROWS]        (default 10000000; BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rows=${1:-10000000}
bin="$root/${BUILD:-build}/bin"
runner="$bin/sorbel-runner"
duckdb="$bin/duckdb"
for p in "$runner" "$duckdb"; do
  [ -x "$p" ] || { echo "bench: $p not found; run 'make build' first" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

echo "bench: generating $rows rows in $work/data.csv"
"$duckdb" -c "COPY (SELECT i AS id,
                      ['EU','US','UK','APAC'][1 + (i % 4)] AS region,
                      'customer-' || (i % 1000) AS customer,
                      (i * 7919) % 100 AS amount
               FROM range($rows) t(i)) TO 'data.csv' (HEADER)" >/dev/null
printf 'id,region,customer,amount\n1,EU,Acme,10\n2,US,Globex,60\n' > tiny.csv

# pipeline FILE INPUT OUTPUT: csv -> filter (amount >= 50) -> parquet
pipeline() {
  cat > "$1" <<JSON
{
  "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Data", "componentId": "src.csv", "properties": {"path": "$2"}}},
    {"id": "keep", "type": "transform", "position": {"x": 200, "y": 0},
     "data": {"label": "Half", "componentId": "xf.filter", "properties": {"predicate": "amount >= 50"}}},
    {"id": "out", "type": "sink", "position": {"x": 400, "y": 0},
     "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "$3"}}}
  ],
  "edges": [
    {"id": "e1", "source": "src", "target": "keep", "sourceHandle": "main", "targetHandle": "main"},
    {"id": "e2", "source": "keep", "target": "out", "sourceHandle": "main", "targetHandle": "main"}
  ]
}
JSON
}
stages=3
pipeline big.json "$work/data.csv" "$work/runner.parquet"
pipeline tiny.json "$work/tiny.csv" "$work/tiny.parquet"

direct_sql() {
  echo "COPY (SELECT * FROM read_csv('$1') WHERE amount >= 50) TO '$2' (FORMAT parquet)"
}

t0=$(now_ms)
"$runner" --pipeline big.json --workspace "$work" >runner.log 2>&1 || { cat runner.log >&2; exit 1; }
t1=$(now_ms)
"$duckdb" -c "$(direct_sql "$work/data.csv" "$work/direct.parquet")" >/dev/null
t2=$(now_ms)
runner_ms=$((t1 - t0))
duckdb_ms=$((t2 - t1))

# The fixed cost per stage: a run of the same pipeline on a two-row file, less one direct
# DuckDB invocation of the same work, spread over the stages. Best of five to keep noise out.
best_tiny=999999
best_direct=999999
for _ in 1 2 3 4 5; do
  a=$(now_ms)
  "$runner" --pipeline tiny.json --workspace "$work" >/dev/null 2>&1
  b=$(now_ms)
  "$duckdb" -c "$(direct_sql "$work/tiny.csv" "$work/tiny-direct.parquet")" >/dev/null
  c=$(now_ms)
  (( b - a < best_tiny )) && best_tiny=$((b - a))
  (( c - b < best_direct )) && best_direct=$((c - b))
done

count_rows() { "$duckdb" -json -c "SELECT count(*) AS n FROM '$1'" | tr -dc '0-9'; }
runner_rows=$(count_rows "$work/runner.parquet")
direct_rows=$(count_rows "$work/direct.parquet")

awk -v r="$runner_ms" -v d="$duckdb_ms" -v t="$best_tiny" -v td="$best_direct" -v s="$stages" \
    -v n="$rows" -v rr="$runner_rows" -v dr="$direct_rows" 'BEGIN {
  ratio = (d > 0) ? r / d : 0
  per_stage = (t - td) / s
  printf "rows              : %d (kept: runner %d, duckdb %d)\n", n, rr, dr
  printf "sorbel-runner     : %d ms\n", r
  printf "duckdb directly   : %d ms\n", d
  printf "ratio             : %.3f (target <= 1.10) %s\n", ratio, (ratio <= 1.10 ? "met" : "MISSED")
  printf "per-stage overhead: %.1f ms (tiny run %d ms, direct %d ms, %d stages; target < 15 ms) %s\n",
         per_stage, t, td, s, (per_stage < 15 ? "met" : "MISSED")
}'

# ---- The small run: three nodes over eight rows, the runner's whole process against one duckdb
# call of the same work. The direct SQL writes Parquet as the runner's sink does (ZSTD) with the
# session setting the runner's preamble gives (preserve_insertion_order=false).
small_runs=${SMALL_RUNS:-11}
printf 'id,region,customer,amount\n1,EU,Acme,10\n2,US,Globex,60\n3,UK,Initech,75\n4,APAC,Umbrella,5\n5,EU,Hooli,50\n6,US,Stark,49\n7,UK,Wayne,90\n8,APAC,Tyrell,20\n' > small.csv
pipeline small.json "$work/small.csv" "$work/small.parquet"
small_sql="PRAGMA preserve_insertion_order=false; COPY (SELECT * FROM read_csv('$work/small.csv') WHERE amount >= 50) TO '$work/small-direct.parquet' (FORMAT parquet, COMPRESSION 'ZSTD')"
small_runner=()
small_direct=()
"$runner" --pipeline small.json --workspace "$work" >small.log 2>&1 || { cat small.log >&2; exit 1; }
for _ in $(seq "$small_runs"); do
  a=$(date +%s%N)
  "$runner" --pipeline small.json --workspace "$work" >/dev/null 2>&1
  b=$(date +%s%N)
  "$duckdb" -c "$small_sql" >/dev/null
  c=$(date +%s%N)
  small_runner+=($(( (b - a) / 1000 )))
  small_direct+=($(( (c - b) / 1000 )))
done
median_us() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
small_runner_us=$(median_us "${small_runner[@]}")
small_direct_us=$(median_us "${small_direct[@]}")
small_rows=$(count_rows "$work/small.parquet")
small_direct_rows=$(count_rows "$work/small-direct.parquet")
awk -v r="$small_runner_us" -v d="$small_direct_us" -v n="$small_runs" -v rr="$small_rows" \
    -v dr="$small_direct_rows" 'BEGIN {
  ratio = (d > 0) ? r / d : 0
  printf "3-node run, 8 rows (kept: runner %d, duckdb %d), medians of %d:\n", rr, dr, n
  printf "  sorbel-runner   : %.1f ms\n", r / 1000
  printf "  duckdb directly : %.1f ms\n", d / 1000
  printf "  ratio           : %.3f (target <= 1.30) %s\n", ratio, (ratio <= 1.30 ? "met" : "MISSED")
}'

# ---- The join: two csv sources over one file joined on an md5 column, sorted, to Parquet. The
# direct SQL is the runner's own views, written once, with the same session setting and codec.
join_rows=${JOIN_ROWS:-$rows}
join_runs=${JOIN_RUNS:-3}
"$duckdb" -c "COPY (SELECT i AS id, md5(i::VARCHAR) AS h, (i * 7919) % 100 AS amount
               FROM range($join_rows) t(i)) TO 'join.csv' (HEADER)" >/dev/null
cat > join.json <<JSON
{
  "nodes": [
    {"id": "a", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "A", "componentId": "src.csv", "properties": {"path": "$work/join.csv"}}},
    {"id": "b", "type": "source", "position": {"x": 0, "y": 100},
     "data": {"label": "B", "componentId": "src.csv", "properties": {"path": "$work/join.csv"}}},
    {"id": "j", "type": "transform", "position": {"x": 200, "y": 0},
     "data": {"label": "Join", "componentId": "xf.join",
              "properties": {"joinType": "inner", "leftKey": "h", "rightKey": "h"}}},
    {"id": "s", "type": "transform", "position": {"x": 400, "y": 0},
     "data": {"label": "Sort", "componentId": "xf.sort", "properties": {"orderBy": "id"}}},
    {"id": "out", "type": "sink", "position": {"x": 600, "y": 0},
     "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "$work/join-runner.parquet"}}}
  ],
  "edges": [
    {"id": "e1", "source": "a", "target": "j", "sourceHandle": "main", "targetHandle": "main"},
    {"id": "e2", "source": "b", "target": "j", "sourceHandle": "main", "targetHandle": "lookup"},
    {"id": "e3", "source": "j", "target": "s", "sourceHandle": "main", "targetHandle": "main"},
    {"id": "e4", "source": "s", "target": "out", "sourceHandle": "main", "targetHandle": "main"}
  ]
}
JSON
join_sql="PRAGMA preserve_insertion_order=false;
CREATE VIEW a AS SELECT * FROM read_csv_auto('$work/join.csv', header=true);
CREATE VIEW b AS SELECT * FROM read_csv_auto('$work/join.csv', header=true);
CREATE VIEW j AS SELECT * FROM a m INNER JOIN b r USING (h);
COPY (SELECT * FROM j ORDER BY id ASC) TO '$work/join-direct.parquet' (FORMAT parquet, COMPRESSION 'ZSTD');"
join_runner=()
join_direct=()
for _ in $(seq "$join_runs"); do
  a=$(date +%s%N)
  "$runner" --pipeline join.json --workspace "$work" >join.log 2>&1 || { cat join.log >&2; exit 1; }
  b=$(date +%s%N)
  "$duckdb" -c "$join_sql" >/dev/null
  c=$(date +%s%N)
  join_runner+=($(( (b - a) / 1000 )))
  join_direct+=($(( (c - b) / 1000 )))
done
join_runner_us=$(median_us "${join_runner[@]}")
join_direct_us=$(median_us "${join_direct[@]}")
awk -v r="$join_runner_us" -v d="$join_direct_us" -v n="$join_runs" -v rows="$join_rows" \
    -v rr="$(count_rows "$work/join-runner.parquet")" -v dr="$(count_rows "$work/join-direct.parquet")" 'BEGIN {
  ratio = (d > 0) ? r / d : 0
  printf "join + sort of %d rows (written: runner %d, duckdb %d), medians of %d:\n", rows, rr, dr, n
  printf "  sorbel-runner   : %.2f s\n", r / 1000000
  printf "  duckdb directly : %.2f s\n", d / 1000000
  printf "  ratio           : %.3f (target <= 1.10) %s\n", ratio, (ratio <= 1.10 ? "met" : "MISSED")
}'
