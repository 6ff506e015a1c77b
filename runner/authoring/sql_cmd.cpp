// `sql check`: checks a pipeline's SQL against DuckDB without running it.

#include <cstdio>
#include <optional>
#include <string>

#include "engine/records/sql_check_report.h"
#include "engine/sqltools/sql_check_command.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

// Checks the SQL of one pipeline file and prints the findings as text, JSON, JUnit or SARIF. The
// flags fill a SqlCheckRequest, check_pipeline_file_sql does the analysis and sql_check_output
// formats it. Exit code 0 means no problems, 1 at least one, and 2 that the check was refused
// before a report.
constexpr const char* kSqlUsage =
    "usage: sorbel-runner sql check <pipeline.json> [--node ID] [--duckdb PATH]\n"
    "                           [--workspace DIR] [--format json|junit|sarif]\n";

int sql_check_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner sql check: %s\n", text.c_str());
  return 2;
}

}  // namespace

int run_sql_check(const Args& args) {
  if (asks_for_help(args)) return print_usage(kSqlUsage);
  // The size is tested first, so args[2] is not read when `sql` stands alone.
  if (args.size() < 3 || args[2] != "check") {
    std::fputs(kSqlUsage, stderr);
    return 2;
  }
  std::optional<std::string> pipeline;
  SqlCheckRequest request;
  SqlCheckFormat format = SqlCheckFormat::Text;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument and moves i past it, so the loop does not read the value again
    // as a flag or a path. At the end of the list it gives nullopt and leaves i alone.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--node") {
      request.node = next();
    } else if (a == "--duckdb") {
      request.duckdb = next();
    } else if (a == "--workspace") {
      request.workspace = next();
      if (!request.workspace) return sql_check_refusal("--workspace needs a folder");
    } else if (a == "--format") {
      const auto value = next();
      // An empty optional equals none of these names, so a trailing --format falls through to the
      // same refusal as an unknown one.
      if (value == "json")
        format = SqlCheckFormat::Json;
      else if (value == "junit")
        format = SqlCheckFormat::Junit;
      else if (value == "sarif")
        format = SqlCheckFormat::Sarif;
      else
        return sql_check_refusal("--format needs json, junit or sarif");
    } else if (a.starts_with("-")) {
      return sql_check_refusal("unknown flag " + a);
    } else {
      pipeline = a;
    }
  }
  if (!pipeline) return sql_check_refusal("needs a pipeline file");
  request.pipeline = *pipeline;
  auto analyses = check_pipeline_file_sql(request);
  if (!analyses) return sql_check_refusal(analyses.error());
  std::fputs(sql_check_output(format, request.pipeline, *analyses).c_str(), stdout);
  return sql_check_problem_count(*analyses) > 0 ? 1 : 0;
}

}  // namespace sorbel
