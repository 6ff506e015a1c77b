#include "engine/sqltools/pipeline_sql_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "engine/base/text.h"
#include "engine/doc/node_props.h"
#include "engine/sqltools/schema_detect.h"
#include "engine/sqltools/sql_check.h"
#include "engine/sqltools/sql_export.h"

namespace sorbel {

namespace {

// Sources whose rows DuckDB reads itself from the file named by "path".
constexpr std::string_view kPlainFileSources[] = {"src.csv",   "src.tsv",  "src.parquet", "src.json",
                                                  "src.jsonl", "src.excel", "src.avro",   "src.fixedwidth"};

// The local file (or pattern) a plain-file source reads; none for other nodes, a blank path,
// a location with a scheme (s3://, https://: nothing is fetched to check SQL) or one that
// still holds a placeholder.
std::optional<std::string> plain_source_file(const PipelineNode& node) {
  const std::string component = node.data.componentId.value_or("");
  if (std::find(std::begin(kPlainFileSources), std::end(kPlainFileSources), component) ==
      std::end(kPlainFileSources))
    return std::nullopt;
  auto path = prop_non_blank_text(node_props(node), "path");
  if (!path || path->find("://") != std::string::npos || path->find("${") != std::string::npos)
    return std::nullopt;
  return path;
}

// A plain-file source declares no columns and has no SQL of its own: its columns are read from
// the file's head by the schema detection, so that the nodes reading it are checked against
// them. A file that cannot be read leaves the source as it was, with the reason in its note.
void detect_file_columns(const EngineContext& ctx, const PipelineNode& node, NodeAnalysis& analysis) {
  auto path = plain_source_file(node);
  if (!path) return;
  const std::string kind = analysis.component.substr(4);
  auto probe = autodetect_source_schema(ctx, kind, node_props(node));
  if (probe && !probe->columns.empty()) {
    analysis.columns = std::move(probe->columns);
    analysis.note = fmt::format("{} has no SQL to check; its columns were read from {}", analysis.component, *path);
    return;
  }
  // DuckDB's first line says why; the rest repeats the statement.
  std::string why = probe ? std::string("no columns") : probe.error().message();
  why = std::string(trim_view(std::string_view(why).substr(0, why.find('\n'))));
  analysis.note = fmt::format("{}; its columns could not be read from {}: {}", analysis.note.value_or(""), *path, why);
}

const PipelineNode* find_doc_node(const PipelineDoc& doc, std::string_view id);

// The SQL that makes the relations stage `at` reads, as a run makes them: every stage it reads
// directly or through others, in plan order, when each of them is a view whose rows come from
// local files the run's own readers type (a plain-file source, or a view over such relations).
// Binding against these, the check sees the types a run sees; a file's head read by the schema
// detection may type a column differently (a struct whose first values look like JSON text).
// Empty when some input is anything else (a database, a native step), which is then described
// by its columns alone.
std::string real_inputs_sql(const PipelineDoc& doc, const std::vector<StageSql>& stages, std::size_t at,
                            const std::map<std::string, std::vector<std::string>>& inputs) {
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < at; ++i) position[stages[i].node_id] = i;
  std::vector<bool> needed(at, false);
  std::vector<std::string> pending{stages[at].node_id};
  while (!pending.empty()) {
    const std::string node = std::move(pending.back());
    pending.pop_back();
    auto feeds = inputs.find(node);
    if (feeds == inputs.end()) continue;
    for (const std::string& source : feeds->second) {
      auto p = position.find(source);
      if (p == position.end()) return {};
      if (needed[p->second]) continue;
      needed[p->second] = true;
      pending.push_back(source);
    }
  }
  std::string sql;
  for (std::size_t i = 0; i < at; ++i) {
    if (!needed[i]) continue;
    const StageSql& stage = stages[i];
    const PipelineNode* node = find_doc_node(doc, stage.node_id);
    if (node == nullptr || stage.kind != "view" ||
        !ascii_upper(trim_start_view(stage.sql)).starts_with("CREATE OR REPLACE VIEW"))
      return {};
    const bool source = node->data.componentId.value_or("").starts_with("src.");
    if (source && !plain_source_file(*node)) return {};
    if (!source && node_sql_text(*node) && prop_bool(node_props(*node), "pureSql", false)) return {};
    const std::string_view text = trim_view(stage.sql);
    sql += text;
    sql += text.ends_with(';') ? "\n" : ";\n";
  }
  return sql;
}

const PipelineNode* find_doc_node(const PipelineDoc& doc, std::string_view id) {
  for (const PipelineNode& node : doc.nodes)
    if (node.id == id) return &node;
  return nullptr;
}

}  // namespace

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
  for (std::size_t at = 0; at < stages.size(); ++at) {
    const StageSql& stage = stages[at];
    UpstreamSchemas upstream;
    std::vector<std::string> unknown;
    if (auto feeds = inputs.find(stage.node_id); feeds != inputs.end())
      for (const std::string& source : feeds->second) {
        if (auto columns = known.find(source); columns != known.end())
          upstream.emplace_back(source, columns->second);
        else if (std::find(unknown.begin(), unknown.end(), source) == unknown.end())
          unknown.push_back(source);
      }
    const std::string real = real_inputs_sql(doc, stages, at, inputs);
    if (!real.empty()) unknown.clear();
    TRY_ASSIGN(NodeAnalysis analysis, analyze_node_sql(ctx, doc, stage.node_id, upstream, real));
    if (analysis.columns.empty() && !known.contains(stage.node_id))
      if (const PipelineNode* node = find_doc_node(doc, stage.node_id)) detect_file_columns(ctx, *node, analysis);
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
