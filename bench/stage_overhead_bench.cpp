// The driver of bench/stage_overhead.sh: builds a plan of SQL stages, runs it RUNS times through
// the single-script stage runner and prints the best wall time in milliseconds.
//
//   stage_overhead_bench DUCKDB WORK_FOLDER STAGES RUNS
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/exec/duckdb/stage_runner.h"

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
