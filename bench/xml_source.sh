#!/usr/bin/env bash
# Benchmark: ROWS rows of gzip-compressed XML (two gzip members) landed by src.xml into a table
# typed by declared columns, through sorbel-runner, against our duckdb program reading the same
# rows as newline-delimited JSON into a table of the same types. Prints both wall times and
# their ratio. Target: ratio at most 3.
# A measurement, not a test: it never fails on a missed target.
#
#   bash bench/xml_source.sh [ROWS]     (default 1000000; BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rows=${1:-1000000}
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

echo "bench: generating $rows rows in $work"
/usr/bin/python3 "$root/bench/xml_rows.py" "$rows"

cat > pipeline.json <<JSON
{"nodes":[{"id":"feed","type":"source","position":{"x":0,"y":0},"data":{"label":"Feed","componentId":"src.xml",
  "properties":{"path":"rows.xml.gz","rowPath":"rows/row"},
  "schema":[{"name":"@id","type":"int64"},{"name":"name","type":"string"},{"name":"amount","type":"float64"},
            {"name":"ts","type":"timestamp"}]}}],
 "edges":[]}
JSON

run_xml() {  # prints the wall time of one run through the runner
  local t0 t1
  t0=$(now_ms)
  SORBEL_WORKSPACE="$work" "$runner" --pipeline pipeline.json >runner.out 2>&1 || { cat runner.out >&2; exit 1; }
  t1=$(now_ms)
  grep -q "materialized $rows rows" runner.out || { cat runner.out >&2; exit 1; }
  echo $((t1 - t0))
}

run_ndjson() {
  local t0 t1
  rm -f ndjson.duckdb
  t0=$(now_ms)
  "$duckdb" ndjson.duckdb -c "CREATE TABLE feed AS SELECT TRY_CAST(\"@id\" AS BIGINT) AS \"@id\", name,
    TRY_CAST(amount AS DOUBLE) AS amount, TRY_CAST(ts AS TIMESTAMP) AS ts
    FROM read_json('rows.ndjson', format='newline_delimited',
                   columns={'@id': 'VARCHAR', 'name': 'VARCHAR', 'amount': 'VARCHAR', 'ts': 'VARCHAR'})" >/dev/null
  t1=$(now_ms)
  echo $((t1 - t0))
}

best() { sort -n | head -1; }

json_ms=$( (run_ndjson; run_ndjson; run_ndjson) | best)
xml_ms=$( (run_xml; run_xml; run_xml) | best)

echo "bench: duckdb reading the same rows as NDJSON (best of 3): ${json_ms} ms"
echo "bench: src.xml with declared columns (best of 3):          ${xml_ms} ms"
awk -v a="$xml_ms" -v b="$json_ms" 'BEGIN { printf "bench: ratio %.2f (target at most 3)\n", a / b }'
