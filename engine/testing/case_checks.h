#pragma once
// Judging a pipeline test case by what its run captured: schema, order, row count, not-null,
// unique, an SQL assertion over the rows, and the expected rows themselves, in that order.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/exec/engine_context.h"
#include "engine/testing/test_case_run.h"
#include "engine/testing/test_file.h"

namespace sorbel {

// Nothing when the case passes, else the text of its first failing check. Runs nothing but the
// DuckDB query of an "sql" expectation (on `ctx`'s DuckDB program, at most 2 rows read).
std::optional<std::string> evaluate_case(const EngineContext& ctx, const TestCase& test_case,
                                         const CaseOutcome& outcome);

// How a cell shows in failure texts: "missing", "null", "true (boolean)", "5 (integer)",
// "5.0 (number with a fraction)", "\"a\" (string)", "[1,2] (array of 2)", "{\"a\":1} (object)".
std::string describe_value(const Json* value);

// The text without Unicode white space and in upper case, so that "decimal(18, 2)" and
// "DECIMAL(18,2)" compare equal.
std::string normalize_sql_type(std::string_view text);

}  // namespace sorbel
