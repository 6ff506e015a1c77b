// The jq step's identity filter over ROWS upstream rows, against the frame alone: the same
// rows read out of the run database and landed again with no work between, medians of RUNS runs
// of each taken side by side. Target: at most 2x.
// A third figure lands the output an identity filter makes (one more column) without jq.
// A measurement, not a test: it never fails on a missed target.
//
//   jq_identity_bench [ROWS] [RUNS] [FILTER] [PART]   (defaults 1000000, 3, "." and all)
//
// PART "jq" or "frame" runs only that side (and prints its median), so that a counter of the
// whole process (instructions, CPU time) measures one side alone.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/code/code_runtimes.h"
#include "engine/code/jq/step.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/spill/spill.h"
#include "engine/plan/plan_stage.h"

using namespace sorbel;
namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  const std::string filter = argc > 3 ? argv[3] : ".";
  const std::string part = argc > 4 ? argv[4] : "all";
  if (part != "all" && part != "jq" && part != "frame") {
    std::fprintf(stderr, "bench: PART is all, jq or frame\n");
    return 2;
  }
  register_code_runtimes();
  const fs::path work = fs::temp_directory_path() / ("sorbel-jq-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path duckdb = fs::path(SORBEL_BIN_DIR) / "duckdb";
  const std::string database = (work / "run.duckdb").string();
  EngineContext ctx = new_run_handle(duckdb);
  auto made = run_duckdb_sql(duckdb, database,
                             "CREATE TABLE src AS SELECT i AS id, '{\"a\":' || i || ',\"b\":\"x' || (i % 97) || "
                             "'\"}' AS doc FROM range(" + std::to_string(rows) + ") t(i);");
  if (!made) {
    std::fprintf(stderr, "bench: %s\n", made.error().display().c_str());
    return 1;
  }

  Json settings = Json::object();
  settings["node_id"] = "out";
  settings["upstream"] = "src";
  settings["column"] = "doc";
  settings["filter"] = filter;
  settings["output_column"] = "jq";
  settings["on_error"] = "fail";
  JsonValue boxed(settings);
  PlanStage stage;

  std::vector<double> frame_ms, jq_ms, same_ms;
  for (int run = 0; run < runs; ++run) {
    if (part != "jq") {
      auto start = std::chrono::steady_clock::now();
      auto read = duckdb_query_json_rows(ctx, database, "SELECT * FROM \"src\";");
      if (!read) {
        std::fprintf(stderr, "bench: %s\n", read.error().display().c_str());
        return 1;
      }
      auto landed = spill_rows_to_table(duckdb, database, "frame_out", *read);
      if (!landed) {
        std::fprintf(stderr, "bench: %s\n", landed.error().display().c_str());
        return 1;
      }
      frame_ms.push_back(ms_since(start));
    }

    if (part != "frame") {
      auto start = std::chrono::steady_clock::now();
      auto jq = run_jq_transform(NativeCall{ctx, database, {}, stage, boxed, "out", nullptr, nullptr, nullptr});
      if (!jq) {
        std::fprintf(stderr, "bench: %s\n", jq.error().display().c_str());
        return 1;
      }
      jq_ms.push_back(ms_since(start));
    }
    if (part != "all") continue;

    // The frame again, landing what the identity filter lands (the column's JSON read as a
    // value), to show how much of the difference is the landing of a wider table.
    auto start = std::chrono::steady_clock::now();
    auto read = duckdb_query_json_rows(ctx, database, "SELECT * FROM \"src\";");
    if (!read) return 1;
    for (JsonValue& row : *read) (*row)["jq"] = Json::parse((*row)["doc"].get<std::string>());
    auto landed = spill_rows_to_table(duckdb, database, "same_out", *read);
    if (!landed) return 1;
    same_ms.push_back(ms_since(start));
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  if (part != "all") {
    const std::vector<double>& side = part == "jq" ? jq_ms : frame_ms;
    std::printf("%s over %ld rows: %.0f ms\n", part == "jq" ? ("jq filter " + filter).c_str() : "frame alone", rows,
                median(side));
    return 0;
  }
  const double best_frame = median(frame_ms), best_jq = median(jq_ms), best_same = median(same_ms);
  const double ratio = best_jq / best_frame;
  std::printf("jq filter %s over %ld rows: %.0f ms; frame alone: %.0f ms; ratio %.2fx (target <= 2x): %s\n", filter.c_str(), rows,
              best_jq, best_frame, ratio, ratio <= 2.0 ? "met" : "MISSED");
  std::printf("frame landing the identity's output (no jq): %.0f ms; jq against it: %.2fx\n", best_same,
              best_jq / best_same);
  return 0;
}
