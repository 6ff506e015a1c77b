/*
 * Loads the pipeline, has the whole of it checked by DuckDB through a run handle made for the
 * call, and turns the analyses into one JSON answer. Narrowing to a single node happens on the
 * finished analyses, before diagnostics are counted, so the totals describe just the nodes that
 * are returned. SQL problems are part of a successful answer; an error means the check could not
 * be made or the node was not found.
 */
#include "mcp/tools/authoring/sql_check_tools.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/exec/engine_context.h"
#include "engine/records/forms/run_forms.h"
#include "engine/sqltools/pipeline_sql_check.h"
#include "mcp/tools/args.h"
#include "mcp/tools/lineage/lineage_tools.h"

namespace sorbel::mcp {

ToolOutcome check_node_sql_tool(const Json& arguments) {
  // With a workspace the sources' relative paths are read inside it, as a run reads them.
  auto input = load_lineage_input(arguments);
  if (!input) return std::unexpected(std::move(input.error()));
  // Points into `input`, which therefore has to live until the check is done.
  const PipelineDoc* doc = &input->doc;

  const EngineContext ctx = lineage_run_handle(arguments);
  auto analyses = check_pipeline_sql(ctx, *doc);
  // Since the check covers the whole document, a failure here ends the call even when `node` names
  // a different part of the pipeline.
  if (!analyses) return std::unexpected(analyses.error().display());

  if (const std::optional<std::string> node = string_arg(arguments, "node")) {
    std::erase_if(*analyses, [&](const NodeAnalysis& a) { return a.nodeId != *node; });
    // Nothing left means no analysis carries that id. The id is written as a JSON string, so
    // quotes or line breaks in it are escaped in the message.
    if (analyses->empty()) {
      std::string quoted;
      append_json_string(quoted, *node);
      return std::unexpected(fmt::format("no node {} in this pipeline", quoted));
    }
  }

  // Sums the diagnostics of the kept nodes. If node a has 2 and node b has 0, the whole pipeline
  // gives problems 2 and ok false, while `node` = b gives 0 and true.
  std::uint64_t problems = 0;
  Json nodes = Json::array();
  for (const NodeAnalysis& analysis : *analyses) {
    problems += analysis.diagnostics.size();
    nodes.push_back(node_analysis_to_value(analysis));
  }
  Json result = Json::object();
  result["checked"] = true;
  result["ok"] = problems == 0;
  result["problems"] = problems;
  result["nodes"] = std::move(nodes);
  return result;
}

ToolRow check_node_sql_tool_row() {
  return {.name = "check_node_sql",
          .handler = check_node_sql_tool,
          .description =
              "Bind a pipeline's SQL against its upstream columns WITHOUT running it, and report what DuckDB said: the message, the position in the node's own SQL, and the column it suggests instead of a typo. Also returns each node's inferred output schema. Scope to one node with 'node'. A source's query is sent to a remote system and is reported as not validated rather than checked against DuckDB. Read-only; runs nothing with effects. Inside a workspace DuckDB reads only its ordinary files: never its .sorbel folder, secrets files, logs/, runs/ or state/, nor anything outside it.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "node", .type = "string", .description = "Only this node. Omit for the whole pipeline."},
              {.name = "duckdb", .type = "string", .description = "DuckDB CLI path. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."},
              {.name = "workspace", .type = "string", .description = kLineageWorkspaceText}},
          .choices = {kPipelineOrPath},
          .read_only = true};
}

}  // namespace sorbel::mcp
