#!/usr/bin/env bash
# Benchmark: `sorbel-runner test` over TEST_FILES (default 100) test files of 2 cases each on a
# 3-node pipeline (csv source -> filter -> csv sink), as ms per case, against the median wall
# time of `sorbel-runner <pipeline>` on the same pipeline (RUNS runs, default 11). Target: ms
# per case at most 1.5 times the pipeline's median. A measurement, not a test: it never fails
# on a missed target.
#
#   bash bench/test_command.sh        (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/${BUILD:-build}/bin"
runner="$bin/sorbel-runner"
files=${TEST_FILES:-100}
runs=${RUNS:-11}
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }

work=$(mktemp -d -t sorbel-bench-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

printf 'id,amount\n1,10\n2,60\n3,75\n4,20\n' > orders.csv
cat > pipeline.json <<'JSON'
{
  "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "keep", "type": "transform", "position": {"x": 200, "y": 0},
     "data": {"label": "Big", "componentId": "xf.filter", "properties": {"predicate": "amount >= 50"}}},
    {"id": "out", "type": "sink", "position": {"x": 400, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}
  ],
  "edges": [
    {"id": "e1", "source": "src", "target": "keep"},
    {"id": "e2", "source": "keep", "target": "out"}
  ]
}
JSON
mkdir tests
for i in $(seq 1 "$files"); do
  cat > "tests/t$(printf '%03d' "$i").test.json" <<JSON
{"pipeline": "../pipeline.json", "cases": [
  {"name": "file rows $i", "expect": {"node": "keep", "rows": [{"id": 2, "amount": 60}, {"id": 3, "amount": 75}]}},
  {"name": "fixture $i", "given": {"src": "id,amount\n$i,5\n2,99\n"}, "expect": {"node": "keep", "rowCount": 1}}]}
JSON
done
cases=$((files * 2))

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

run_times=()
for _ in $(seq 1 "$runs"); do
  a=$(now_ms)
  "$runner" pipeline.json >run.log 2>&1 || { cat run.log >&2; exit 1; }
  b=$(now_ms)
  run_times+=($((b - a)))
done
run_ms=$(printf '%s\n' "${run_times[@]}" | median)

a=$(now_ms)
"$runner" test >test.log 2>&1 || { tail -5 test.log >&2; exit 1; }
b=$(now_ms)
test_ms=$((b - a))
tail -1 test.log

per_case=$(awk -v t="$test_ms" -v c="$cases" 'BEGIN {printf "%.1f", t / c}')
ratio=$(awk -v p="$per_case" -v r="$run_ms" 'BEGIN {printf "%.2f", p / r}')
echo "bench: sorbel-runner <pipeline>, median of $runs: ${run_ms} ms"
echo "bench: sorbel-runner test, $files files x 2 cases: ${test_ms} ms, ${per_case} ms per case"
echo "bench: per case / pipeline run = ${ratio} (target at most 1.50)"
