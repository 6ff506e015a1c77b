#include "console/editor/analysis_commands.h"

#include <optional>
#include <string>
#include <expected>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/editor/run_permission.h"
#include "console/editor/sql_args.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/doc/catalog.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/exec/engine_context.h"
#include "engine/records/forms/run_forms.h"
#include "engine/sqltools/pipeline_from_sql.h"
#include "engine/sqltools/sql_check.h"
#include "engine/sqltools/sql_completion.h"
#include "engine/sqltools/sql_export.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

// The command's "pipeline" with the workspace's context variables filled in, as every
// analysis sees it; the 400 answer when the member does not read as a pipeline.
std::expected<PipelineDoc, ConsoleResponse> editor_pipeline_in_context(const Json& args,
                                                                       const WebEditorState& state) {
  auto doc = editor_pipeline_arg(args);
  if (!doc) return std::unexpected(answer_json_error("400 Bad Request", doc.error()));
  apply_context_vars(doc->nodes, state.workspace);
  return std::move(*doc);
}

}  // namespace

ConsoleResponse editor_compile_pipeline(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  WebEditorState& state = call.state;
  auto doc = editor_pipeline_in_context(args, state);
  if (!doc) return doc.error();
  if (auto merged = resolve_connection_refs(state.workspace, *doc); !merged)
    return answer_json_error("400 Bad Request", merged.error().message());
  auto stages = export_pipeline_sql(*doc);
  if (!stages) return answer_json_error("400 Bad Request", stages.error().display());
  return answer_json(stage_sql_list_to_value(*stages));
}

ConsoleResponse editor_analyze_node_sql(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  WebEditorState& state = call.state;
  auto doc = editor_pipeline_in_context(args, state);
  if (!doc) return doc.error();
  const EngineContext ctx = editor_analysis_handle(state, call.caller);
  // "nodeId" wins whenever it is present at all; a member of another type is the empty id.
  std::string node_id;
  if (args.is_object() && args.contains("nodeId"))
    node_id = editor_text_arg(args, "nodeId").value_or("");
  else
    node_id = editor_text_arg(args, "node").value_or("");
  auto analysis = analyze_node_sql(ctx, *doc, node_id, editor_upstream_inputs(args));
  if (!analysis) return answer_json_error("400 Bad Request", analysis.error().display());
  return answer_json(node_analysis_to_value(*analysis));
}

ConsoleResponse editor_external_components(const EditorCommandCall& call) {
  WebEditorState& state = call.state;
  const ComponentManifests manifests = load_component_manifests(state.workspace);
  Json components = Json::array();
  for (JsonValue& entry : external_components_json(manifests.components))
    components.push_back(std::move(*entry));
  Json problems = Json::array();
  for (const std::string& problem : manifests.problems) problems.push_back(problem);
  Json answer = Json::object();
  answer["components"] = std::move(components);
  answer["problems"] = std::move(problems);
  return answer_json(answer);
}

ConsoleResponse editor_complete_node_sql(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  WebEditorState& state = call.state;
  auto doc = editor_pipeline_in_context(args, state);
  if (!doc) return doc.error();
  // Completion binds nothing the caller wrote: DuckDB only lists its own functions, so the
  // handle needs no confinement (and a keystroke no walk of the workspace).
  const EngineContext ctx = new_run_handle(state.duckdb_program);
  const std::string node_id = editor_text_arg(args, "nodeId").value_or("");
  const std::vector<Completion> found =
      complete_node_sql(ctx, *doc, node_id, editor_upstream_inputs(args),
                        editor_count_arg(args, "cursor"), editor_count_arg(args, "limit"));
  Json answer = Json::array();
  for (const Completion& c : found) {
    Json item = Json::object();
    item["text"] = c.text;
    item["kind"] = c.kind;
    if (c.detail) item["detail"] = *c.detail;
    answer.push_back(std::move(item));
  }
  return answer_json(answer);
}

ConsoleResponse editor_pipeline_from_sql(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  WebEditorState& state = call.state;
  const std::string sql = editor_text_arg(args, "sql").value_or("");
  const EngineContext ctx = editor_analysis_handle(state, call.caller);
  auto made = pipeline_from_sql(ctx, sql);
  if (!made) return answer_json_error("400 Bad Request", made.error().display());
  Json answer = Json::object();
  answer["pipeline"] = std::move(*made->pipeline);
  answer["keptWhole"] = made->keptWhole ? Json(*made->keptWhole) : Json();
  return answer_json(answer);
}

}  // namespace sorbel
