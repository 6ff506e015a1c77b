#include "engine/sqltools/pipeline_sql_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "engine/sqltools/sql_check.h"
#include "engine/sqltools/sql_export.h"

namespace sorbel {

Result<std::vector<NodeAnalysis>> check_pipeline_sql(const EngineContext& ctx,
                                                     const PipelineDoc& doc) {
  TRY_ASSIGN(std::vector<StageSql> stages, export_pipeline_sql(doc));

  std::map<std::string, std::vector<Column>> known;
  for (const PipelineNode& node : doc.nodes)
    if (node.data.schema && !node.data.schema->empty()) known[node.id] = *node.data.schema;
  std::map<std::string, std::vector<std::string>> inputs;
  for (const PipelineEdge& edge : doc.edges) inputs[edge.target].push_back(edge.source);

  std::vector<NodeAnalysis> analyses;
  analyses.reserve(stages.size());
  for (const StageSql& stage : stages) {
    UpstreamSchemas upstream;
    std::vector<std::string> unknown;
    if (auto feeds = inputs.find(stage.node_id); feeds != inputs.end())
      for (const std::string& source : feeds->second) {
        if (auto columns = known.find(source); columns != known.end())
          upstream.emplace_back(source, columns->second);
        else if (std::find(unknown.begin(), unknown.end(), source) == unknown.end())
          unknown.push_back(source);
      }
    TRY_ASSIGN(NodeAnalysis analysis, analyze_node_sql(ctx, doc, stage.node_id, upstream));
    if (!unknown.empty() && analysis.validated && analysis.columns.empty()) {
      // An input whose columns are unknown (a source that declares no schema) is missing from
      // what DuckDB binds against: its "does not exist" is no finding about this node. What
      // fails before binding (syntax) still is.
      std::erase_if(analysis.diagnostics, [](const Diagnostic& d) { return d.kind == "schema"; });
      if (analysis.diagnostics.empty()) {
        analysis.validated = false;
        analysis.note = fmt::format(
            "the columns of {} are not known here (declare its schema to check what reads it)",
            fmt::join(unknown, ", "));
      }
    }
    if (!analysis.columns.empty()) known[stage.node_id] = analysis.columns;
    analyses.push_back(std::move(analysis));
  }
  return analyses;
}

std::string format_diagnostic(const Diagnostic& diagnostic) {
  std::string text;
  if (diagnostic.line && diagnostic.column)
    text = fmt::format("{}:{}: ", *diagnostic.line, *diagnostic.column);
  text += diagnostic.message;
  if (!diagnostic.candidates.empty())
    text += fmt::format("  (did you mean {}?)", fmt::join(diagnostic.candidates, ", "));
  return text;
}

}  // namespace sorbel
