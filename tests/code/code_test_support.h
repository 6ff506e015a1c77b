#pragma once
// What the tests of code steps share: running SQL on a run database through the real duckdb
// program and reading rows back.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/exec/duckdb_driver.h"
#include "engine/exec/engine_context.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel::testing_support {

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

}  // namespace sorbel::testing_support
