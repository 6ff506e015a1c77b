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
engine_lib="$build/engine/libsorbel_engine.a"
for p in "$duckdb" "$engine_lib"; do
  [ -e "$p" ] || { echo "bench: $p not found; build the engine and duckdb first" >&2; exit 2; }
done

work=$(mktemp -d -t sorbel-stage-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
stages=20

# The driver program: builds the plan, runs it RUNS times through the runner, prints the best
# wall time in milliseconds. Compiled here so that the benchmark needs no build target of its own.
cat > "$work/stage_bench.cpp" <<'CPP'
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/exec/stage_runner.h"

using namespace sorbel;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  fs::path duckdb = argv[1], work = argv[2];
  int stage_count = std::atoi(argv[3]), runs = std::atoi(argv[4]);
  std::vector<PlanStage> stages;
  for (int i = 0; i < stage_count; ++i) {
    PlanStage s;
    s.node_id = "s" + std::to_string(i);
    s.label = s.node_id;
    s.component_id = "xf.sql";
    s.sql = i == 0 ? "CREATE OR REPLACE TABLE s0 AS SELECT i AS id, i % 7 AS k FROM range(1000) t(i)"
                   : "CREATE OR REPLACE VIEW s" + std::to_string(i) + " AS SELECT id, k + 1 AS k FROM s" +
                         std::to_string(i - 1) + " WHERE id % 97 <> " + std::to_string(i);
    stages.push_back(std::move(s));
  }
  EngineContext ctx = new_run_handle(duckdb);
  ctx.capture_previews = false;
  double best = 1e18;
  for (int r = 0; r < runs; ++r) {
    fs::path folder = work / ("run" + std::to_string(r));
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    auto start = std::chrono::steady_clock::now();
    RunResult result = run_duckdb_stage(LoopSetup{ctx, (folder / "run.duckdb").string()}, stages, {start, {}, {}, {}});
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (result.status != RunStatus::Ok) {
      std::fprintf(stderr, "run failed: %s\n", result.error.value_or("").c_str());
      return 1;
    }
    if (ms < best) best = ms;
  }
  std::printf("%.1f\n", best);
  return 0;
}
CPP

echo "bench: compiling the driver"
g++ -std=c++23 -O2 -I"$root" "$work/stage_bench.cpp" "$engine_lib" \
    -lfmt -lcrypto -lcurl -lyaml-cpp -lre2 -lpthread -o "$work/stage_bench"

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

runner_ms=$("$work/stage_bench" "$duckdb" "$work" "$stages" "$runs")

awk -v r="$runner_ms" -v d="$best_direct" -v s="$stages" 'BEGIN {
  direct = d / 1e6
  per_stage = (r - direct) / s
  printf "stages            : %d\n", s
  printf "run_duckdb_stage  : %.1f ms (best run)\n", r
  printf "duckdb directly   : %.1f ms (best run)\n", direct
  printf "per-stage overhead: %.2f ms (target < 15 ms) %s\n", per_stage, (per_stage < 15 ? "met" : "MISSED")
}'
