// Benchmark: column lineage of a 50-stage pipeline (a CSV source and 49 SQL steps in a chain,
// each with a few renamed, computed and passed-through columns). All stages' parse trees come
// from one DuckDB process; for comparison the bench also asks for the same trees one process
// per stage, as a naive implementation would. Target: lineage under 1 s. Prints medians. A
// measurement, not a test: it never fails on a missed target.
//
//   build/bench/lineage_bench [ITERATIONS]   (default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_plans.h"
#include "engine/sqltools/lineage.h"

namespace {

using Clock = std::chrono::steady_clock;

sorbel::PipelineNode node(const std::string& id, const std::string& component, sorbel::Json props) {
  sorbel::PipelineNode n;
  n.id = id;
  n.data.label = id;
  n.data.componentId = component;
  n.data.properties = sorbel::JsonValue(std::move(props));
  return n;
}

sorbel::PipelineDoc fifty_stage_doc() {
  sorbel::PipelineDoc doc;
  doc.nodes.push_back(node("s0", "src.csv", {{"path", "/nonexistent/orders.csv"}}));
  for (int i = 1; i < 50; ++i) {
    std::string id = fmt::format("s{}", i);
    std::string sql = fmt::format(
        "SELECT id, amount * {} AS amount, upper(name) AS name, region, "
        "CASE WHEN amount > {} THEN 'big' ELSE 'small' END AS size, 1 AS one "
        "FROM input WHERE region <> 'x{}'",
        i, i * 10, i);
    doc.nodes.push_back(node(id, "code.sql", {{"sql", sql}}));
    sorbel::PipelineEdge e;
    e.id = fmt::format("e{}", i);
    e.source = fmt::format("s{}", i - 1);
    e.target = id;
    doc.edges.push_back(e);
  }
  return doc;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sorbel;
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  EngineContext ctx = new_run_handle(std::string(SORBEL_BIN_DIR) + "/duckdb");
  PipelineDoc doc = fifty_stage_doc();

  auto plan = build_full_plan(doc);
  if (!plan) {
    std::fprintf(stderr, "plan: %s\n", plan.error().message().c_str());
    return 1;
  }

  std::vector<double> batched;
  std::size_t nodes = 0;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    auto lineage = column_lineage(ctx, doc);
    batched.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!lineage) {
      std::fprintf(stderr, "lineage: %s\n", lineage.error().message().c_str());
      return 1;
    }
    nodes = lineage->size();
  }

  std::vector<double> per_stage;
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    for (const PlanStage& stage : plan->stages) {
      auto text = lineage_query_text(stage.sql);
      if (!text) continue;
      (void)duckdb_query_json_rows(
          ctx, std::nullopt,
          fmt::format("SELECT json_serialize_sql('{}') AS ast", escape_sql_literal(*text)));
    }
    per_stage.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  std::printf("stages                         : %zu (%zu nodes with lineage)\n",
              plan->stages.size(), nodes);
  std::printf("column_lineage, one DuckDB     : %.1f ms median of %d (target < 1000 ms)\n",
              median(batched), iterations);
  std::printf("trees one DuckDB per stage     : %.1f ms median of %d (for comparison)\n",
              median(per_stage), iterations);
  return 0;
}
