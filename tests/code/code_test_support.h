#pragma once
// Calling a code-area executor the way the run loop does, against a run database in a scratch
// folder, and reading back what it landed through the real duckdb program.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/code/code_runtimes.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/native.h"
#include "engine/plan/plan_stage.h"
#include "engine/base/sql/text.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/native_stage_call.h"
#include "tests/support/delayed_stop.h"

namespace sorbel::testing_support {

// The settings of an `xf.jq` step of node `out` over the relation `src`.
inline Json jq_step_settings(const std::string& filter, const std::string& column = "doc",
                             const std::string& out = "jq", const std::string& on_error = "fail") {
  Json s = Json::object();
  s["node_id"] = "out";
  s["upstream"] = "src";
  s["column"] = column;
  s["filter"] = filter;
  s["output_column"] = out;
  s["on_error"] = on_error;
  return s;
}

class ExecutorRun {
 public:
  ExecutorRun() : ctx_(new_run_handle(real_duckdb())) {
    register_code_runtimes();
    database_ = (scratch_.path() / "run.duckdb").string();
  }

  // Runs the executor bound for `kind` with `settings`, as the stage of node `relation`.
  Result<std::string> call(std::string_view kind, const Json& settings, const std::string& relation,
                           std::string_view workspace = {}, std::string_view run_id = {}) {
    return call_native_kind(ctx_, database_, kind, settings, relation, {}, workspace, run_id);
  }

  // The rows of `sql` on the run database as a JSON array, or the error text.
  Json rows(const std::string& sql) {
    return query_rows_json(real_duckdb(), database_, sql);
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

// A run database for the tests of the JavaScript and WebAssembly steps.
class CodeStepDb {
 public:
  CodeStepDb()
      : ctx(new_run_handle(std::filesystem::path(SORBEL_BIN_DIR) / "duckdb")),
        database((dir / "run.duckdb").string()) {
    register_code_runtimes();
  }
  // Runs SQL against the run database; fails the test when DuckDB does.
  void sql(const std::string& text) {
    auto done = run_duckdb_sql(ctx.duckdb_bin, database, text);
    ASSERT_TRUE(done) << done.error().message() << "\n" << text;
  }
  Json rows(const std::string& select) {
    auto rows = duckdb_query_json_rows(ctx, database, select);
    if (!rows) {
      ADD_FAILURE() << rows.error().message();
      return Json::array();
    }
    Json out = Json::array();
    for (const JsonValue& row : *rows) out.push_back(row.get());
    return out;
  }

  ScratchDir dir;
  EngineContext ctx;
  std::string database;
};

inline std::vector<JsonValue> json_rows(const Json& array) {
  std::vector<JsonValue> out;
  for (const Json& row : array) out.emplace_back(row);
  return out;
}

inline Json as_json(const std::vector<JsonValue>& rows) {
  Json out = Json::array();
  for (const JsonValue& row : rows) out.push_back(row.get());
  return out;
}

// Runs `work` while another thread sets `cancel` after `delay`: the work's result, and how long
// it went on after the flag was set (zero when it ended before).
template <typename Work>
auto run_cancelled_after(std::atomic<bool>& cancel, std::chrono::milliseconds delay, Work work) {
  cancel = false;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(delay);
    cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  auto result = work();
  auto stopped_at = std::chrono::steady_clock::now();
  canceller.join();
  auto late = std::chrono::duration_cast<std::chrono::milliseconds>(stopped_at - cancelled_at);
  return std::make_pair(std::move(result), std::max(late, std::chrono::milliseconds(0)));
}

// A Query error whose text is `expected`, or begins with it when `prefix`.
template <typename T>
void expect_query_error(const Result<T>& result, const std::string& expected, bool prefix, const std::string& name) {
  ASSERT_FALSE(result) << name;
  EXPECT_EQ(result.error().kind(), ErrorKind::Query) << name;
  if (prefix) {
    EXPECT_TRUE(result.error().message().starts_with(expected)) << name << ": " << result.error().message();
  } else {
    EXPECT_EQ(result.error().message(), expected) << name;
  }
}

}  // namespace sorbel::testing_support
