#!/usr/bin/env bash
# Benchmark: the fixed cost the single-script stage runner adds per stage. A plan of 20 SQL
# stages over a small table runs through run_duckdb_stage (one DuckDB process, marker files,
# counts), and the same 20 statements run once through our duckdb program without any of that.
# Prints both times (best of RUNS) and the overhead per stage. Target: under 15 ms per stage.
# A measurement, not a test: it never fails on a missed target.
#
#   bash bench/stage_overhead.sh [RUNS]     (default 7; BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-7}
build="$root/${BUILD:-build}"
duckdb="$build/bin/duckdb"
driver="$build/bench/stage_overhead_bench"
for p in "$duckdb" "$driver"; do
  [ -e "$p" ] || { echo "bench: $p not found; build first ('make build', or cmake --build)" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-stage-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
stages=20

# The same statements, one DuckDB process, no markers: the work itself.
{
  echo "CREATE OR REPLACE TABLE s0 AS SELECT i AS id, i % 7 AS k FROM range(1000) t(i);"
  for ((i = 1; i < stages; i++)); do
    echo "CREATE OR REPLACE VIEW s$i AS SELECT id, k + 1 AS k FROM s$((i - 1)) WHERE id % 97 <> $i;"
  done
} > "$work/direct.sql"

now_ns() { date +%s%N; }
best_direct=999999999
for ((r = 0; r < runs; r++)); do
  rm -f "$work/direct.duckdb"
  a=$(now_ns)
  "$duckdb" "$work/direct.duckdb" -no-init -bail < "$work/direct.sql" >/dev/null
  b=$(now_ns)
  (( (b - a) < best_direct )) && best_direct=$((b - a))
done

runner_ms=$("$driver" "$duckdb" "$work" "$stages" "$runs")

awk -v r="$runner_ms" -v d="$best_direct" -v s="$stages" 'BEGIN {
  direct = d / 1e6
  per_stage = (r - direct) / s
  printf "stages            : %d\n", s
  printf "run_duckdb_stage  : %.1f ms (best run)\n", r
  printf "duckdb directly   : %.1f ms (best run)\n", direct
  printf "per-stage overhead: %.2f ms (target < 15 ms) %s\n", per_stage, (per_stage < 15 ? "met" : "MISSED")
}'
