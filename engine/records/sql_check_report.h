#pragma once
// What `sql check` reports about a pipeline's node analyses: the findings, the problem count,
// and the text lines or the JSON, JUnit or SARIF report built from them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/report_writers.h"
#include "engine/sqltools/sql_records.h"

namespace sorbel {

enum class SqlCheckFormat { Text, Json, Junit, Sarif };

// Per analysis: one failing finding per diagnostic (rule = its kind), then one passing "bind"
// finding ("not checked - {note}", "{} column(s)" or "not checked"), left out for a validated
// node with diagnostics. `file` is the pipeline path as the user gave it.
std::vector<ReportFinding> sql_check_findings(std::string_view file,
                                              const std::vector<NodeAnalysis>& analyses);

// The number of diagnostics of all analyses, those of skipped nodes included.
std::size_t sql_check_problem_count(const std::vector<NodeAnalysis>& analyses);

// The whole output for standard output, ending with a line break: the report of `format`
// (command word "sql-check"; the JSON report carries the analyses as "nodes"), or the text lines
// ("FAIL", "ok", "skip", "hint") and the summary "{checked} node(s) checked, {} problem(s)",
// followed by "; {skipped} node(s) skipped, not checked (the skip lines say why)" when some
// node was skipped. A skipped node (one with a note) is not counted as checked.
std::string sql_check_output(SqlCheckFormat format, std::string_view file,
                             const std::vector<NodeAnalysis>& analyses);

}  // namespace sorbel
