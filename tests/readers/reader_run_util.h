#pragma once
// Runs one reader query through the real duckdb program and hands back its rows as JSON.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/readers/duckdb_cli_util.h"
#include "tests/support/duckdb_rows.h"

namespace sorbel::testing_util {

// `script` ends with one SELECT; its rows, or an empty array when it returns none. A failed run
// or unreadable output fails the calling test and returns an empty array.
inline Json query_rows(const TempDir& dir, const std::string& script) {
  return rows_or_fail(run_duckdb_script(dir, script), "script: " + script);
}

inline CliRun write_with_duckdb(const TempDir& dir, const std::string& script) { return run_duckdb_script(dir, script); }

}  // namespace sorbel::testing_util
