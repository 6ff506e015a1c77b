#include "engine/sqltools/sql_check_command.h"

#include "engine/context/run_params.h"
#include "engine/exec/loop/prepare_run.h"

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "engine/context/process_env.h"
#include "engine/exec/engine_context.h"
#include "engine/sqltools/checked_pipeline_file.h"
#include "engine/sqltools/pipeline_sql_check.h"

namespace sorbel {

std::string default_sql_check_duckdb() {
  if (auto env = get_env_var("SORBEL_DUCKDB_BIN")) return *env;
  if (auto exe = current_exe_path(); exe && exe->has_parent_path()) {
    const std::filesystem::path beside = exe->parent_path() / "duckdb";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  const std::optional<std::string> path = get_env_var("PATH");
  std::string_view dirs = path ? std::string_view(*path) : std::string_view();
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

std::expected<std::vector<NodeAnalysis>, std::string> check_pipeline_file_sql(
    const SqlCheckRequest& request) {
  auto doc = read_checked_pipeline_file(request.pipeline);
  if (!doc) return std::unexpected(request.pipeline + ": " + doc.error());
  // Paths written with ${workspace} (the documented form) must reach the sources they name.
  const std::filesystem::path workspace = pipeline_workspace(
      request.pipeline, request.workspace ? std::optional<std::filesystem::path>(*request.workspace) : std::nullopt);
  if (auto filled = resolve_run_placeholders(*doc, {}, workspace); !filled)
    return std::unexpected(request.pipeline + ": " + filled.error().message());
  const EngineContext ctx =
      new_run_handle(request.duckdb ? *request.duckdb : default_sql_check_duckdb());
  auto analyses = check_pipeline_sql(ctx, *doc);
  if (!analyses) return std::unexpected(analyses.error().display());
  if (request.node)
    std::erase_if(*analyses, [&](const NodeAnalysis& a) { return a.nodeId != *request.node; });
  if (analyses->empty()) return std::unexpected(std::string("no such node"));
  return std::move(*analyses);
}

}  // namespace sorbel
