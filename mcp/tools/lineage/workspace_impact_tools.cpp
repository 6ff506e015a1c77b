/*
 * Scans a workspace into an asset catalog and answers from it what a change to one asset reaches,
 * or gives a view of the whole catalog when none is named. The handler settles the workspace,
 * makes the catalog and loads the owners, and then both modes work on these same two objects. This
 * code keeps nothing between calls, so each answer rests on a new scan.
 */
#include "mcp/tools/lineage/workspace_impact_tools.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/context/process_env.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/catalog_forms.h"
#include "engine/lineage/catalog_queries.h"
#include "engine/lineage/owners.h"
#include "engine/orchestration/freshness/catalog_view.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {
namespace {

// Gives one id per touch, in the order given and without merging repeats: a pipeline that appears
// in two of the touches is listed twice. The pointers are only borrowed, as the ids are copied
// into the JSON.
Json impact_touch_pipelines(const std::vector<const Touch*>& touches) {
  Json ids = Json::array();
  for (const Touch* t : touches) ids.push_back(t->pipelineId);
  return ids;
}

Json impact_unresolved_summary(const std::vector<Unresolved>& unresolved) {
  Json list = Json::array();
  for (const Unresolved& u : unresolved) {
    Json entry = Json::object();
    entry["pipeline"] = u.pipelineId;
    entry["node"] = u.nodeId;
    entry["component"] = u.componentId;
    list.push_back(std::move(entry));
  }
  return list;
}

ToolOutcome asset_impact_of(const Catalog& catalog, const Owners& owners, const std::string& asset) {
  bool known = false;
  // An unknown name is refused up front, because empty lists for it would read as if nothing
  // depended on the asset. The comparison is exact, so the name must be spelled as the catalog has
  // it.
  for (const Asset& a : catalog.assets) known = known || a.id == asset;
  if (!known)
    return std::unexpected(fmt::format(
        "no pipeline names '{}'; call this tool without 'asset' to list the names in use", asset));
  const Impact impact = catalog_impact(catalog, asset, &owners);
  Json result = Json::object();
  result["asset"] = asset;
  result["pipelines"] = reached_list_to_value(impact.pipelines);
  result["assets"] = reached_list_to_value(impact.assets);
  // Producers and consumers are the pipelines that touch this asset directly, while `pipelines`
  // and `assets` hold what the impact search reached.
  result["producers"] = impact_touch_pipelines(asset_writer_touches(catalog.touches, asset));
  result["consumers"] = impact_touch_pipelines(asset_reader_touches(catalog.touches, asset));
  // This is the list of the whole workspace, not narrowed to the asset: a node whose target could
  // not be named might touch this one too.
  result["unresolved"] = impact_unresolved_summary(catalog.unresolved);
  return JsonValue(std::move(result));
}

}  // namespace

ToolOutcome workspace_impact_tool(const Json& arguments) {
  // The argument comes first; the environment is consulted only when it gives nothing.
  std::optional<std::string> workspace_text = string_arg(arguments, "workspace");
  // An empty SORBEL_WORKSPACE names no folder, as an empty argument does.
  if (!workspace_text)
    if (auto env = get_env_var("SORBEL_WORKSPACE"); env && !env->empty()) workspace_text = std::move(env);
  if (!workspace_text) return std::unexpected(std::string("missing 'workspace' (or set SORBEL_WORKSPACE)"));
  const std::filesystem::path workspace(*workspace_text);

  const Catalog catalog = scan_asset_catalog(workspace);
  // Loaded before the two modes part, so an owners file that fails to load stops the plain listing
  // as well as the trace of one asset.
  auto owners = load_owners(workspace);
  if (!owners) return std::unexpected(owners.error());

  if (auto asset = string_arg(arguments, "asset")) return asset_impact_of(catalog, *owners, *asset);
  const CatalogView view =
      catalog_view_of(workspace, catalog, *owners, std::chrono::system_clock::now());
  return JsonValue(catalog_view_to_value(view));
}

ToolRow workspace_impact_tool_row() {
  return {.name = "workspace_impact",
          .handler = workspace_impact_tool,
          .description =
              "Cross-pipeline blast radius. Every other lineage tool here answers about ONE pipeline; this one answers about the whole workspace, by joining pipelines through the assets they name. Ask it what breaks if a table, file or topic changes and it returns the pipelines that read it, the assets they write, everything downstream of those, the hop distance to each, and - when the workspace has an owners.json - who to tell. Omit 'asset' to list every asset instead, with how many pipelines write and read each. Read-only; no DuckDB binary needed. Always check 'unresolved': it counts source/sink nodes whose target could not be named, and a non-zero value means the answer may be missing edges.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root holding pipelines/. Defaults to SORBEL_WORKSPACE."},
              {.name = "asset", .type = "string", .description = "Asset name to trace, e.g. 'postgres://db.example.com:5432/sales.public.orders' or '/lake/raw/orders.parquet'. Omit to list all assets."}},
          .read_only = true};
}

}  // namespace sorbel::mcp
