#!/usr/bin/env bash
# Benchmark: what a program's start costs before any command runs. `sorbel-runner --help` and
# `true` run in turn, RUNS times each; prints both medians, the difference, and how many shared
# libraries each program maps at its start. Target: the runner's --help at most 10 ms over
# `true`. A measurement, not a test: it never fails on a missed target.
#
#   bash bench/program_start.sh [RUNS]     (default 51; BUILD=<build folder>, default build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-51}
build="$root/${BUILD:-build}"
runner="$build/bin/sorbel-runner"
[ -x "$runner" ] || { echo "bench: $runner not found; run 'make build' first" >&2; exit 2; }
true_bin=$(type -P true)
work=$(mktemp -d -t sorbel-start-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Microseconds of one run of the command, its output thrown away. EPOCHREALTIME is read by the
# shell itself: a clock program would add a start of its own to every figure.
run_us() {
  local a b
  a=${EPOCHREALTIME/./}
  "$@" >/dev/null 2>&1 || true
  b=${EPOCHREALTIME/./}
  echo $((b - a))
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

runner_times=()
true_times=()
for ((i = 0; i < runs; i++)); do
  run_us "$runner" --help >"$work/one"
  runner_times+=("$(<"$work/one")")
  run_us "$true_bin" >"$work/one"
  true_times+=("$(<"$work/one")")
done
runner_med=$(printf '%s\n' "${runner_times[@]}" | median)
true_med=$(printf '%s\n' "${true_times[@]}" | median)

printf 'bench: sorbel-runner --help median %d.%03d ms, true median %d.%03d ms (%d runs each)\n' \
  $((runner_med / 1000)) $((runner_med % 1000)) $((true_med / 1000)) $((true_med % 1000)) "$runs"
over=$((runner_med - true_med))
printf 'bench: start cost over true %d.%03d ms (target at most 10 ms)\n' $((over / 1000)) $((over % 1000))
for program in "$build/bin/sorbel-runner" "$build/bin/duckdb" "$build/lib/sorbel/sorbel-jq"; do
  [ -x "$program" ] || continue
  printf 'bench: %s maps %d shared libraries at start\n' "$(basename "$program")" "$(ldd "$program" | wc -l)"
done
