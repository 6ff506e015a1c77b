#pragma once
// A run database in a scratch folder for the code-step tests, driven through the real `duckdb`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_value.h"
#include "engine/code/code_runtimes.h"
#include "engine/exec/duckdb_driver.h"
#include "engine/exec/engine_context.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel::testing_support {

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
