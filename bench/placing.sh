#!/usr/bin/env bash
# Benchmark: what placing a write whole and durably costs. Two runs of the real sorbel-runner,
# each against the runner of another tree (BASE, e.g. a checkout before the change) with
# farm-bench, the two taken in turn:
#   - ROWS rows (default 10,000,000) from a CSV into one snk.parquet file, placed over the file
#     of the run before;
#   - 4,000 rows into 2,000 partitions of a partitioned snk.parquet, placed over 2,000 older ones
#     half of which it replaces.
# Prints farm-bench's figures (quote the medians). Run it on Release trees.
#
#   BASE=<other tree> bash bench/placing.sh    (BUILD=<build folder>, default build-release)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-build-release}
runner="$root/$build/bin/sorbel-runner"
base_runner="${BASE:?BASE=<the other tree>}/$build/bin/sorbel-runner"
rows=${ROWS:-10000000}
runs=${RUNS:-7}
for r in "$runner" "$base_runner"; do
  [ -x "$r" ] || { echo "bench: $r not found; build it first" >&2; exit 2; }
done
command -v farm-bench >/dev/null || { echo "bench: farm-bench is not installed" >&2; exit 2; }

work=$(mktemp -d -t sorbel-bench-placing-XXXXXX)
trap 'rm -rf "$work"' EXIT

pipeline() {  # folder, sink path, extra properties
  cat > "$1/p.json" <<JSON
{"nodes": [
  {"id": "src", "position": {"x": 0, "y": 0}, "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
  {"id": "out", "position": {"x": 1, "y": 0}, "data": {"label": "Out", "componentId": "snk.parquet", "properties": {"path": "$2"$3}}}
], "edges": [{"id": "e1", "source": "src", "target": "out"}]}
JSON
}

one="$work/one" parts="$work/parts"
mkdir -p "$one" "$parts"
"$root/$build/bin/duckdb" :memory: -c "COPY (SELECT i AS id, i % 1000 AS k, 'name_' || (i % 5000) AS name, i / 7.0 AS x FROM range($rows) t(i)) TO '$one/in.csv' (HEADER)"
pipeline "$one" out.parquet ""
# The older partitions first, then the write timed: p 1000..2999.
pipeline "$parts" out ', "partitionBy": ["p"]'
"$root/$build/bin/duckdb" :memory: -c "COPY (SELECT i AS id, i % 2000 AS p FROM range(4000) t(i)) TO '$parts/in.csv' (HEADER)"
(cd "$parts" && env -u SORBEL_WORKSPACE "$runner" --pipeline p.json > /dev/null)
"$root/$build/bin/duckdb" :memory: -c "COPY (SELECT 10000 + p AS id, p FROM range(1000, 3000) t(p)) TO '$parts/in.csv' (HEADER)"

echo "== $rows rows into one snk.parquet: this tree (A) against $BASE (B)"
(cd "$one" && env -u SORBEL_WORKSPACE farm-bench -n "$runs" --timeout 3000 \
  --vs "$base_runner --pipeline p.json" -- "$runner" --pipeline p.json)
echo "== 2,000 partitions over 2,000 older ones: this tree (A) against $BASE (B)"
(cd "$parts" && env -u SORBEL_WORKSPACE farm-bench -n "$runs" --timeout 600 \
  --vs "$base_runner --pipeline p.json" -- "$runner" --pipeline p.json)
