#!/usr/bin/env bash
# Benchmark: a single-file artifact of a 3-node pipeline (csv source -> filter -> csv sink), built
# by `sorbel-runner build`: its first start (which unpacks the payload into a fresh cache) and its
# later starts (which reuse the unpacked copy), each as the median of RUNS starts (default 11),
# against the median wall time of `sorbel-runner <pipeline>` on the same pipeline. A
# measurement, not a test: there is no target.
#
#   bash bench/artifact_start.sh      (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/${BUILD:-build}/bin"
runner="$bin/sorbel-runner"
runs=${RUNS:-11}
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }

work=$(mktemp -d -t sorbel-bench-artifact-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

printf 'id,amount\n1,10\n2,60\n3,75\n4,20\n' > "$work/orders.csv"
mkdir -p ws/pipelines dist
cat > ws/pipelines/orders.json <<JSON
{
  "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "$work/orders.csv"}}},
    {"id": "keep", "type": "transform", "position": {"x": 200, "y": 0},
     "data": {"label": "Big", "componentId": "xf.filter", "properties": {"predicate": "amount >= 50"}}},
    {"id": "out", "type": "sink", "position": {"x": 400, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "$work/out.csv"}}}
  ],
  "edges": [
    {"id": "e1", "source": "src", "target": "keep"},
    {"id": "e2", "source": "keep", "target": "out"}
  ]
}
JSON
"$runner" build --workspace ws --pipeline-id orders --out dist/orders 2>build.log ||
  { cat build.log >&2; exit 1; }
size_mb=$(du -m dist/orders | cut -f1)

time_one() {
  local a b
  a=$(now_ms)
  "$@" >run.log 2>&1 || { cat run.log >&2; exit 1; }
  b=$(now_ms)
  echo $((b - a))
}

run_times=() first_times=() later_times=()
for i in $(seq 1 "$runs"); do
  run_times+=("$(time_one "$runner" ws/pipelines/orders.json)")
  # A fresh cache each time: the start unpacks the payload.
  first_times+=("$(XDG_CACHE_HOME="$work/cache-first" time_one dist/orders)")
  rm -rf "$work/cache-first"
done
XDG_CACHE_HOME="$work/cache-warm" dist/orders >/dev/null 2>&1
for i in $(seq 1 "$runs"); do
  later_times+=("$(XDG_CACHE_HOME="$work/cache-warm" time_one dist/orders)")
done
run_ms=$(printf '%s\n' "${run_times[@]}" | median)
first_ms=$(printf '%s\n' "${first_times[@]}" | median)
later_ms=$(printf '%s\n' "${later_times[@]}" | median)
echo "bench: artifact of ${size_mb} MB"
echo "bench: sorbel-runner <pipeline>, median of $runs: ${run_ms} ms"
echo "bench: artifact first start (unpacks), median of $runs: ${first_ms} ms"
echo "bench: artifact later start, median of $runs: ${later_ms} ms"
