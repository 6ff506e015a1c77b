// `sql check`: checks a pipeline's SQL against DuckDB without running it.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/base/pipeline_bytes.h"
#include "engine/base/utf8.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/engine_context.h"
#include "engine/records/sql_check_report.h"
#include "engine/sqltools/pipeline_sql_check.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr const char* kSqlUsage =
    "usage: sorbel-runner sql check <pipeline.json> [--node ID] [--duckdb PATH]\n"
    "                           [--format json|junit|sarif]\n";

// The DuckDB program when neither --duckdb nor SORBEL_DUCKDB_BIN names one: the runner's own,
// beside it, as a run uses; else the first executable "duckdb" on PATH. The engine starts only
// a program path that exists, so the bare name is looked up here rather than left to exec.
std::string default_sql_check_duckdb() {
  if (auto exe = current_exe_path(); exe && exe->has_parent_path()) {
    const std::filesystem::path beside = exe->parent_path() / "duckdb";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / "duckdb";
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return "duckdb";
}

int sql_check_refusal(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner sql check: %s\n", text.c_str());
  return 2;
}

}  // namespace

int run_sql_check(const Args& args) {
  if (args.size() < 3 || args[2] != "check") {
    std::fputs(kSqlUsage, stderr);
    return 2;
  }
  std::optional<std::string> pipeline, node, duckdb;
  SqlCheckFormat format = SqlCheckFormat::Text;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--node") {
      node = next();
    } else if (a == "--duckdb") {
      duckdb = next();
    } else if (a == "--format") {
      const auto value = next();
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

  auto text = read_pipeline_bytes(*pipeline);
  if (!text) return sql_check_refusal(*pipeline + ": read: " + text.error());
  if (!is_valid_utf8(*text))
    return sql_check_refusal(*pipeline + ": read: stream did not contain valid UTF-8");
  auto doc = parse_pipeline_doc(strip_bom(*text));
  if (!doc) return sql_check_refusal(*pipeline + ": parse: " + doc.error());

  if (!duckdb) {
    if (const char* env = std::getenv("SORBEL_DUCKDB_BIN"))
      duckdb = env;
    else
      duckdb = default_sql_check_duckdb();
  }
  const EngineContext ctx = new_run_handle(*duckdb);
  auto analyses = check_pipeline_sql(ctx, *doc);
  if (!analyses) return sql_check_refusal(analyses.error().display());
  if (node) std::erase_if(*analyses, [&](const NodeAnalysis& a) { return a.nodeId != *node; });
  if (analyses->empty()) return sql_check_refusal("no such node");

  std::fputs(sql_check_output(format, *pipeline, *analyses).c_str(), stdout);
  return sql_check_problem_count(*analyses) > 0 ? 1 : 0;
}

}  // namespace sorbel
