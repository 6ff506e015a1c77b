#pragma once
// Runs the messaging stages the way the run loop does: the bound executor of a kind, a run
// database in a scratch folder, and the rows it left there.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "engine/base/sql_text.h"
#include "engine/connectors/messaging/messaging_connectors.h"
#include "engine/exec/duckdb_driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop_native.h"
#include "engine/plan/plan_stage.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/native_stage_call.h"

namespace sorbel::messaging_testing {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::real_duckdb;
using testing_support::ScratchDir;
using testing_support::write_file;
using testing_support::call_native_kind;
using testing_support::query_rows_json;

class StageRun {
 public:
  StageRun() : ctx_(new_run_handle(real_duckdb())) {
    register_messaging_connectors();
    database_ = (scratch_.path() / "run.duckdb").string();
  }

  Result<std::string> call(std::string_view kind, const Json& settings, const std::string& relation,
                           std::string_view secrets_sql = {}) {
    return call_native_kind(ctx_, database_, kind, settings, relation, secrets_sql);
  }

  // The rows of `sql` on the run database as a JSON array, or the error text.
  Json rows(const std::string& sql) {
    return query_rows_json(real_duckdb(), database_, sql);
  }

  void sql(const std::string& text) {
    auto r = run_duckdb_sql(real_duckdb(), database_, text);
    ASSERT_TRUE(r) << r.error().display();
  }

  EngineContext& ctx() { return ctx_; }
  fs::path dir() const { return scratch_.path(); }
  const std::string& database() const { return database_; }

 private:
  ScratchDir scratch_;
  EngineContext ctx_;
  std::string database_;
};

inline std::string error_text(const Result<std::string>& r) {
  return r ? "<ok: " + *r + ">" : r.error().display();
}

}  // namespace sorbel::messaging_testing
