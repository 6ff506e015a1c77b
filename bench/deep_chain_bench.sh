#!/usr/bin/env bash
# Benchmark: a csv source -> N x xf.filter -> csv sink chain through sorbel-runner, for
# N = 250, 500, 1000 and 2000 (or the counts given). Prints, for each chain, the wall time of
# `sorbel-runner validate` (planning alone: the median of VALIDATE_RUNS runs, default 3) and of
# one whole run, each with its time per node; planning that grows linearly shows a flat
# per-node figure.
# A measurement, not a test: it never fails on a missed target.
#
#   bash bench/deep_chain_bench.sh [N...]   (BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/${BUILD:-build}/bin"
runner="$bin/sorbel-runner"
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(250 500 1000 2000)
validate_runs=${VALIDATE_RUNS:-3}

work=$(mktemp -d -t sorbel-deep-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
# ids 1..2000; filter i drops id i, so a chain of N keeps 2000 - N rows.
{ echo id; seq 1 2000; } > data.csv

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# chain FILE N: src -> n1 .. nN (filter i drops id i) -> out.csv
chain() {
  local file=$1 n=$2 prev=src i
  {
    printf '{"nodes": [\n'
    printf '{"id": "src", "type": "source", "position": {"x": 0, "y": 0}, "data": {"label": "Data", "componentId": "src.csv", "properties": {"path": "%s"}}}' \
      "$work/data.csv"
    for ((i = 1; i <= n; i++)); do
      printf ',\n{"id": "n%d", "type": "transform", "position": {"x": 0, "y": 0}, "data": {"label": "Keep", "componentId": "xf.filter", "properties": {"predicate": "id <> %d"}}}' "$i" "$i"
    done
    printf ',\n{"id": "out", "type": "sink", "position": {"x": 0, "y": 0}, "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "%s"}}}' \
      "$work/out-$n.csv"
    printf '\n], "edges": [\n'
    for ((i = 1; i <= n; i++)); do
      printf '{"id": "e%d", "source": "%s", "target": "n%d", "sourceHandle": "main", "targetHandle": "main"},\n' \
        "$i" "$prev" "$i"
      prev="n$i"
    done
    printf '{"id": "eout", "source": "%s", "target": "out", "sourceHandle": "main", "targetHandle": "main"}\n]}\n' "$prev"
  } > "$file"
}

# median_ms CMD...: the median wall time of $validate_runs runs of CMD (its output discarded);
# empty when a run fails.
median_ms() {
  local times=() t0 t1 i
  for ((i = 0; i < validate_runs; i++)); do
    t0=$(now_ms)
    "$@" >/dev/null 2>&1 || return 0
    t1=$(now_ms)
    times+=($((t1 - t0)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

printf '%8s %14s %10s %12s %10s  %s\n' nodes "validate (ms)" "per node" "run (ms)" "per node" result
for n in "${counts[@]}"; do
  chain "chain-$n.json" "$n"
  vms=$(median_ms "$runner" validate "chain-$n.json" --workspace "$work")
  [ -n "$vms" ] || vms=-1
  t0=$(now_ms)
  status=ok
  "$runner" --pipeline "chain-$n.json" --workspace "$work" >"run-$n.log" 2>&1 || status="FAILED (see exit)"
  t1=$(now_ms)
  ms=$((t1 - t0))
  if [ "$status" = ok ]; then
    expected=$((2000 - n))
    [ "$expected" -ge 0 ] || expected=0
    status="rows: $(($(wc -l < "out-$n.csv") - 1)) (expected $expected)"
  else
    tail -n 3 "run-$n.log" >&2
  fi
  [ "$vms" -ge 0 ] || status="$status; validate FAILED"
  awk -v n="$n" -v vms="$vms" -v ms="$ms" -v s="$status" \
    'BEGIN { printf "%8d %14d %10.3f %12d %10.2f  %s\n", n, vms, vms / n, ms, ms / n, s }'
done
