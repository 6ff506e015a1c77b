#pragma once
// A run database in a scratch folder and the real DuckDB program, for tests that call the
// executors of code and AI steps directly.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/code/code_runtimes.h"
#include "engine/exec/duckdb_driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop_native.h"
#include "engine/plan/plan_stage.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel::testing_support {

class RunDatabase : public testing::Test {
 protected:
  void SetUp() override { register_code_runtimes(); }

  void sql(const std::string& text) {
    auto r = run_duckdb_sql(real_duckdb(), database_, text);
    ASSERT_TRUE(r) << r.error().display();
  }

  // The rows of a query as compact JSON objects, one per element.
  std::vector<std::string> rows(const std::string& query) {
    auto r = duckdb_query_json_rows(ctx_, database_, query);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> out;
    if (r)
      for (const JsonValue& row : *r) out.push_back(row->dump());
    return out;
  }

  // Runs the executor bound to `kind` with `settings` as its stage settings.
  Result<std::string> call(std::string_view kind, const Json& settings, std::string_view relation = "out") {
    const NativeKind* row = find_native_kind(kind);
    EXPECT_NE(row, nullptr) << kind;
    NativeExecutor run = row ? native_executor(*row) : nullptr;
    EXPECT_NE(run, nullptr) << kind;
    if (!run) return std::unexpected(EngineError::other("no executor"));
    JsonValue boxed(settings);
    PlanStage stage;
    return run(NativeCall{ctx_, database_, {}, stage, boxed, relation, nullptr, nullptr, nullptr});
  }

  ScratchDir dir_;
  std::string database_ = (dir_.path() / "run.duckdb").string();
  EngineContext ctx_ = new_run_handle(real_duckdb());
};

}  // namespace sorbel::testing_support
