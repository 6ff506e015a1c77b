#pragma once
// A connector family's executors run the way the run loop runs them: the family's executors
// bound, a run database in a scratch folder, the executor bound for a kind called with its
// settings, and the rows it left read back.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/native_stage_call.h"

namespace sorbel::testing_support {

class NativeStageRun {
 public:
  // `register_family` binds the family's executors (register_<family>_connectors).
  explicit NativeStageRun(void (*register_family)()) : ctx_(new_run_handle(real_duckdb())) {
    register_family();
    database_ = (scratch_.path() / "run.duckdb").string();
  }

  Result<std::string> call(std::string_view kind, const Json& settings, const std::string& relation,
                           std::string_view secrets_sql = {}) {
    return call_native_kind(ctx_, database_, kind, settings, relation, secrets_sql);
  }

  // `call`, taking what the executor says a stop left into `stop_note`.
  Result<std::string> call_noting_stop(std::string_view kind, const Json& settings, const std::string& relation,
                                       std::string& stop_note) {
    return call_native_kind(ctx_, database_, kind, settings, relation, {}, {}, {}, &stop_note);
  }

  // The rows of `sql` on the run database as a JSON array, or the error text.
  Json rows(const std::string& sql) { return query_rows_json(real_duckdb(), database_, sql); }

  void sql(const std::string& text) {
    auto r = run_duckdb_sql(real_duckdb(), database_, text);
    ASSERT_TRUE(r) << r.error().display();
  }

  EngineContext& ctx() { return ctx_; }
  std::filesystem::path dir() const { return scratch_.path(); }
  const std::string& database() const { return database_; }

 private:
  ScratchDir scratch_;
  EngineContext ctx_;
  std::string database_;
};

inline std::string native_result_text(const Result<std::string>& r) {
  return r ? "<ok: " + *r + ">" : r.error().display();
}

}  // namespace sorbel::testing_support
