#pragma once
// Calling a code-area executor the way the run loop does, against a run database in a scratch
// folder, and reading back what it landed through the real duckdb program.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/code/code_runtimes.h"
#include "engine/exec/duckdb_driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop_native.h"
#include "engine/plan/plan_stage.h"
#include "engine/base/sql_text.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/delayed_stop.h"

namespace sorbel::testing_support {

class ExecutorRun {
 public:
  ExecutorRun() : ctx_(new_run_handle(real_duckdb())) {
    register_code_runtimes();
    database_ = (scratch_.path() / "run.duckdb").string();
  }

  // Runs the executor bound for `kind` with `settings`, as the stage of node `relation`.
  Result<std::string> call(std::string_view kind, const Json& settings, const std::string& relation,
                           std::string_view workspace = {}, std::string_view run_id = {}) {
    const NativeKind* row = find_native_kind(kind);
    if (row == nullptr || native_executor(*row) == nullptr)
      return std::unexpected(EngineError::other("no executor bound for " + std::string(kind)));
    JsonValue boxed(settings);
    PlanStage stage;
    stage.node_id = relation;
    NativeCall native{ctx_, database_, {}, stage, boxed, relation, nullptr, nullptr, nullptr};
    native.workspace = workspace;
    native.run_id = run_id;
    return native_executor(*row)(native);
  }

  // The rows of `sql` on the run database as a JSON array, or the error text.
  Json rows(const std::string& sql) {
    auto r = duckdb_query_json_rows(new_run_handle(real_duckdb()), database_, sql);
    if (!r) return Json("error: " + r.error().display());
    Json out = Json::array();
    for (const auto& row : *r) out.push_back(row.get());
    return out;
  }
  Json table(const std::string& relation) { return rows("SELECT * FROM " + quote_ident(relation)); }

  EngineContext& ctx() { return ctx_; }
  const ScratchDir& scratch() const { return scratch_; }
  const std::string& database() const { return database_; }

 private:
  ScratchDir scratch_;
  EngineContext ctx_;
  std::string database_;
};

// Whether the process is gone within two seconds: an orphan is reaped by init, not by us.
inline bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (testing_util::process_reaped(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline void run_sql_or_fail(const std::string& database, const std::string& text) {
  auto r = run_duckdb_sql(real_duckdb(), database, text);
  ASSERT_TRUE(r) << r.error().display();
}

inline Json query_rows(const std::string& database, const std::string& query) {
  EngineContext ctx = new_run_handle(real_duckdb());
  auto r = duckdb_query_json_rows(ctx, database, query);
  Json out = Json::array();
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return out;
  }
  for (const auto& row : *r) out.push_back(*row);
  return out;
}

// A test fixture over a run database, for tests that call executors of row steps.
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
