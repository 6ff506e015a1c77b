/*
 * Turns column lineage, which names the roots of each output column, into the reverse question of
 * what depends on a source column. The handler loads the pipeline, resolves its lineage, inverts
 * the map and keeps the entries that match the optional filters. The loaded input also holds the
 * working folder of the call, so it has to stay alive until the lineage is resolved.
 */
#include "mcp/tools/lineage/impact_tools.h"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "mcp/tools/lineage/lineage_tools.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {

// Files each column under each of its roots. With `out.total` derived from `src.price` and
// `src.qty`, the index gets the keys (src, price) and (src, qty), both holding (out, total). The
// set keeps a dependent once even if a column lists the same root twice.
ImpactIndex impact_index(const ColumnLineage& lineage) {
  ImpactIndex index;
  for (const auto& [node, columns] : lineage)
    for (const auto& [column, roots] : columns)
      for (const RootColumn& root : roots) {
        // Without this, a source column that is its own root would get an entry, and a dependent
        // count of 1, with nothing downstream of it.
        if (root.node == node && root.column == column) continue;
        index[{root.node, root.column}].insert({node, column});
      }
  return index;
}

ToolOutcome pipeline_impact_tool(const Json& arguments) {
  auto input = load_lineage_input(arguments);
  if (!input) return std::unexpected(std::move(input.error()));
  auto lineage = resolve_lineage(arguments, input->doc);
  if (!lineage) return std::unexpected(lineage.error().display());

  const std::optional<std::string> node = string_arg(arguments, "node");
  const std::optional<std::string> column = string_arg(arguments, "column");
  Json entries = Json::array();
  for (const auto& [root, dependents] : impact_index(*lineage)) {
    // A filter that is given must match exactly; one left out matches everything, so `column`
    // alone finds that column name under any root node.
    if ((node && *node != root.first) || (column && *column != root.second)) continue;
    Json list = Json::array();
    for (const auto& [dep_node, dep_column] : dependents) {
      Json d = Json::object();
      d["node"] = dep_node;
      d["column"] = dep_column;
      list.push_back(std::move(d));
    }
    Json entry = Json::object();
    entry["rootNode"] = root.first;
    entry["rootColumn"] = root.second;
    entry["dependents"] = std::move(list);
    entry["dependentCount"] = static_cast<std::uint64_t>(dependents.size());
    entries.push_back(std::move(entry));
  }

  Json result = Json::object();
  result["ok"] = true;
  // Only a `column` query gets the note. A `node` alone that matches nothing ends in the ordinary
  // answer with an empty `roots`.
  if (column && entries.empty()) {
    Json query = Json::object();
    query["node"] = node ? Json(*node) : Json(nullptr);
    query["column"] = *column;
    result["query"] = std::move(query);
    result["roots"] = Json::array();
    result["note"] = "no source column matched, or it has no downstream dependents";
    return result;
  }
  result["roots"] = std::move(entries);
  return result;
}

ToolRow pipeline_impact_tool_row() {
  return {.name = "pipeline_impact",
          .handler = pipeline_impact_tool,
          .description =
              "Blast-radius / impact analysis: inverts column lineage to show, for each source column, which downstream node columns derive from it - so you can see what breaks before changing or dropping a column. Scope to one column with 'column' (plus optional 'node'). A source that cannot be read, where its columns are needed, is an error saying so. Read-only; needs a DuckDB binary.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "node", .type = "string", .description = "Optional source node id to scope the query to."},
              {.name = "column", .type = "string", .description = "Optional source column name; returns only its downstream dependents."},
              {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."},
              {.name = "workspace", .type = "string", .description = kLineageWorkspaceText}},
          .choices = {kPipelineOrPath},
          .read_only = true};
}

}  // namespace sorbel::mcp
