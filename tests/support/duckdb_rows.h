#pragma once
// Reading the JSON rows of a script run through the real `duckdb` program, for the tests that
// check what generated SQL computes.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/readers/duckdb_cli_util.h"

namespace sorbel::testing_util {

// The rows the run's last statement returned. A failed run, or output that is not JSON, fails
// the calling test (the message shows DuckDB's error and `context`, usually the script) and
// gives an empty array so that the comparison after it fails too.
inline Json rows_or_fail(const CliRun& run, std::string_view context) {
  if (run.exit_code != 0) {
    ADD_FAILURE() << "duckdb failed: " << run.err << "\n" << context;
    return Json::array();
  }
  Json parsed = run.out.find_first_not_of(" \t\r\n") == std::string::npos
                    ? Json::array()
                    : Json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << run.out;
    return Json::array();
  }
  return parsed;
}

}  // namespace sorbel::testing_util
