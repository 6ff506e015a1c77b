/*
 * Gathers what a completion needs, namely the columns of the nodes feeding the edited one, a
 * cursor and a limit, and hands it to complete_node_sql, whose order of suggestions is kept.
 * Upstream columns come from the schemas declared in the document; an empty column list marks a
 * node that declares none. With a workspace those gaps are filled from a check of the pipeline,
 * and if that check fails the suggestions are made without them.
 */
#include "mcp/tools/authoring/sql_completion_tools.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/exec/engine_context.h"
#include "engine/sqltools/pipeline_sql_check.h"
#include "engine/sqltools/sql_completion.h"
#include "mcp/tools/args.h"
#include "mcp/tools/lineage/lineage_tools.h"

namespace sorbel::mcp {
namespace {

// A non-negative JSON integer; anything else (negative, a fraction, text) counts as absent.
std::optional<std::size_t> completion_count_arg(const Json& arguments, std::string_view key) {
  // Zero is a value and not an absence: a cursor of 0 means the start of the SQL and does not fall
  // back to the default.
  if (auto n = unsigned_arg(arguments, key)) return static_cast<std::size_t>(*n);
  return std::nullopt;
}

Json completion_to_value(const Completion& c) {
  Json o = Json::object();
  o["text"] = c.text;
  o["kind"] = c.kind;
  if (c.detail) o["detail"] = *c.detail;
  return o;
}

}  // namespace

// Follows the edges that end at `node_id`, in document order. An edge whose source is not in the
// document adds nothing, and two edges from the same source add it twice. A source without a
// schema is kept with an empty column list, which complete_node_sql_tool looks for when filling
// gaps.
UpstreamSchemas completion_upstream(const PipelineDoc& doc, std::string_view node_id) {
  UpstreamSchemas upstream;
  for (const PipelineEdge& edge : doc.edges) {
    if (edge.target != node_id) continue;
    for (const PipelineNode& node : doc.nodes) {
      if (node.id != edge.source) continue;
      upstream.emplace_back(node.id, node.data.schema.value_or(std::vector<Column>{}));
      break;
    }
  }
  return upstream;
}

// The end of the node's SQL as a byte offset: "SELECT " gives 7. An unknown node, or one without
// SQL, gives 0.
std::size_t completion_default_cursor(const PipelineDoc& doc, std::string_view node_id) {
  for (const PipelineNode& node : doc.nodes) {
    if (node.id != node_id) continue;
    if (!node.data.properties || !(*node.data.properties)->is_object()) return 0;
    const Json& props = **node.data.properties;
    // The first key present decides, so "sql" wins over "query", and a "sql" that is not a string
    // gives 0 without "query" being looked at.
    for (const char* key : {"sql", "query"}) {
      auto it = props.find(key);
      if (it == props.end()) continue;
      return it->is_string() ? it->get_ref<const std::string&>().size() : 0;
    }
    return 0;
  }
  return 0;
}

ToolOutcome complete_node_sql_tool(const Json& arguments) {
  auto input = load_lineage_input(arguments);
  if (!input) return std::unexpected(std::move(input.error()));
  const PipelineDoc* doc = &input->doc;
  const std::optional<std::string> node = string_arg(arguments, "node");
  if (!node) return std::unexpected(std::string("missing 'node'"));

  // Carries only the DuckDB program. The handle that reads sources in the workspace is a separate
  // one, made below when some upstream node lacks columns.
  const EngineContext ctx = new_run_handle(find_duckdb_bin(string_arg(arguments, "duckdb")));
  UpstreamSchemas upstream = completion_upstream(*doc, *node);
  // In a workspace, an upstream node that declares no columns has those DuckDB binds it to:
  // the sources are read there as a run reads them (their schemas only, held to the workspace).
  if (string_arg(arguments, "workspace") &&
      std::any_of(upstream.begin(), upstream.end(), [](const UpstreamSchema& u) { return u.second.empty(); })) {
    // An error is dropped on purpose of the fallback: the columns stay empty and the call still
    // succeeds.
    if (auto analyses = check_pipeline_sql(lineage_run_handle(arguments), *doc)) {
      for (UpstreamSchema& u : upstream) {
        // Declared columns are never replaced. With orders declaring two columns and customers
        // none, only customers takes the columns of its analysis.
        if (!u.second.empty()) continue;
        for (const NodeAnalysis& analysis : *analyses)
          if (analysis.nodeId == u.first) u.second = analysis.columns;
      }
    }
  }
  // The cursor used is also returned in the result, so a caller that sent none, or sent a negative
  // one, sees which offset the suggestions are for.
  const std::size_t cursor =
      completion_count_arg(arguments, "cursor").value_or(completion_default_cursor(*doc, *node));
  // Stays absent when not given, leaving the default to complete_node_sql.
  const std::optional<std::size_t> limit = completion_count_arg(arguments, "limit");
  const std::vector<Completion> found = complete_node_sql(ctx, *doc, *node, upstream, cursor, limit);

  Json completions = Json::array();
  for (const Completion& c : found) completions.push_back(completion_to_value(c));
  Json result = Json::object();
  result["node"] = *node;
  result["cursor"] = static_cast<std::uint64_t>(cursor);
  result["completions"] = std::move(completions);
  return result;
}

// The "integer" type lets a negative cursor or limit through the argument check;
// completion_count_arg then treats it as absent.
ToolRow complete_node_sql_tool_row() {
  return {.name = "complete_node_sql",
          .handler = complete_node_sql_tool,
          .description =
              "What could come next at a cursor position in a node's SQL: upstream columns with their types, the relations it can read, the pipeline's declared parameters, DuckDB functions and keywords - ranked, best first. Never executes the SQL; without 'workspace' it touches no source and reads only DuckDB's own function list, with it the sources' schemas are read for upstream nodes that declare no columns.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "node", .type = "string", .description = "The node whose SQL is being edited.", .required = true},
              {.name = "cursor", .type = "integer", .description = "Byte offset into that node's SQL. Defaults to the end."},
              {.name = "limit", .type = "integer", .description = "How many suggestions (default 12)."},
              {.name = "duckdb", .type = "string", .description = "DuckDB CLI path, for the function list. Without it, columns and keywords are still suggested."},
              {.name = "workspace", .type = "string", .description = "Workspace root, as the run tools take it: upstream nodes that declare no columns get those their sources have, read inside this folder (schemas only) with the workspace's connections and context variables filled in."}},
          .choices = {kPipelineOrPath},
          .read_only = true};
}

}  // namespace sorbel::mcp
