/*
 * Tells whether the assets of a workspace are current, from a freshness report built for the
 * folder and the moment of the call. The handler takes one of two paths: a named asset is looked
 * up in the full report and returned alone, while without a name the list is returned with its
 * counts. Both paths send the report's warnings to standard error before they build an answer.
 */
#include "mcp/tools/lineage/freshness_tools.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/orchestration/freshness/freshness_command.h"
#include "engine/orchestration/freshness/freshness_evaluation.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {
namespace {

// A broken owners.json or schedule reads as no rule, which shows assets as unknown rather than
// stale; the agent gets the records as they are, and the operator learns why on standard error
// (standard output carries the protocol).
void freshness_warn(const FreshnessReport& report) {
  if (report.owners_warning) std::fprintf(stderr, "%s\n", report.owners_warning->c_str());
  for (const std::string& warning : report.schedule_warnings) std::fprintf(stderr, "%s\n", warning.c_str());
}

}  // namespace

ToolOutcome asset_freshness_tool(const Json& arguments) {
  auto workspace = string_arg(arguments, "workspace");
  if (!workspace) return std::unexpected(std::string("missing 'workspace'"));
  const auto now = std::chrono::system_clock::now();
  const std::filesystem::path dir(*workspace);
  // The report is asked for unfiltered and `staleOnly` is not read here: with the filter on, an
  // asset within its limit would be missing from the list and be refused as if the workspace did
  // not have it.
  if (auto asset = string_arg(arguments, "asset")) {
    const FreshnessReport report = freshness_report(dir, now, false);
    freshness_warn(report);
    for (const AssetFreshness& record : report.assets)
      if (record.asset == *asset) return JsonValue(asset_freshness_to_value(record));
    return std::unexpected(fmt::format("no asset {} in this workspace", debug_quoted(*asset)));
  }
  const FreshnessReport report = freshness_report(dir, now, bool_arg(arguments, "staleOnly", false));
  freshness_warn(report);
  Json assets = Json::array();
  for (const AssetFreshness& record : report.assets) assets.push_back(asset_freshness_to_value(record));
  Json result = Json::object();
  // Length of the list returned, so it follows the filter: with ten assets of which three are
  // stale, it is 10 without `staleOnly` and 3 with it.
  result["count"] = report.assets.size();
  result["stale"] = report.stale;
  result["assets"] = std::move(assets);
  return JsonValue(std::move(result));
}

// The property names must stay those the handler reads. Only `workspace` is required, since the
// handler refuses a call without it.
ToolRow asset_freshness_tool_row() {
  return {.name = "asset_freshness",
          .handler = asset_freshness_tool,
          .description =
              "Which assets are stale, why, and when each was last successfully materialized. Judged against declared freshness limits rather than guessed from run history, so an asset nobody declared a limit for reports `unknown` instead of a reassuring `fresh`. Use it to answer 'is the data I am about to read current'.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace directory. Required.", .required = true},
              {.name = "asset", .type = "string", .description = "One asset id, for its full verdict."},
              {.name = "staleOnly", .type = "boolean", .description = "Return only assets past their limit."}},
          .read_only = true};
}

}  // namespace sorbel::mcp
