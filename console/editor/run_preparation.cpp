#include "console/editor/run_preparation.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/editor/run_permission.h"
#include "console/editor/run_record.h"
#include "console/routes/run_audit.h"
#include "console/routes/run_launcher.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/masking/secret_masks.h"
#include "engine/records/run_history.h"
#include "secrets/connection_refs.h"

namespace sorbel {
namespace {

std::optional<std::string> body_text(const Json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<PreparedEditorRun, ConsoleResponse> prepare_editor_run(const WebEditorState& state,
                                                                    const ConsoleIdentity& caller, const Json& body,
                                                                    const EditorRunAsk& ask) {
  const Json no_document;
  const Json* posted = &no_document;
  if (body.is_object())
    if (auto it = body.find("pipeline"); it != body.end()) posted = &*it;
  if (auto read = pipeline_doc_from_value(*posted); !read)
    return std::unexpected(answer_json_error("400 Bad Request", "bad pipeline: " + read.error()));
  const std::optional<std::string> pipeline_id = body_text(body, "pipelineId");
  auto runnable = editor_run_document(state.workspace, caller, *posted, pipeline_id, ask.audit_target);
  if (!runnable) return std::unexpected(std::move(runnable.error()));
  auto doc = pipeline_doc_from_value(*runnable);
  if (!doc) return std::unexpected(answer_json_error("400 Bad Request", "bad pipeline: " + doc.error()));

  PreparedEditorRun prepared;
  // A run of a workspace pipeline goes by that pipeline's name, a document alone by its label.
  prepared.pipeline_run = editor_pipeline_run_name(pipeline_id);
  prepared.name = prepared.pipeline_run.value_or(body_text(body, "pipelineName").value_or("web"));
  // The name is part of the receipt's file name, which must stay a file name.
  if (prepared.name.size() > kMaxRunNameBytes)
    return std::unexpected(
        answer_json_error("400 Bad Request", fmt::format("pipelineName is longer than {} bytes", kMaxRunNameBytes)));

  std::optional<JsonValue> params_value;
  if (body.is_object())
    if (auto it = body.find("params"); it != body.end()) params_value = JsonValue(*it);
  const ConsoleRunParams params = run_params_from_request(params_value ? &*params_value : nullptr);
  audit_run_parameters(state.workspace, caller, pipeline_id.value_or(prepared.name), *doc, params);

  RunRequest request;
  request.pipeline = "(editor)";
  request.document = std::move(*doc);
  request.workspace = state.workspace;
  request.duckdb = state.duckdb_program;
  request.name = prepared.name;
  request.target = ask.target_node;
  request.trigger = ask.trigger;
  request.capture_previews = true;
  request.params = params;
  request.param_source = "run input";
  request.below_admin = caller.role < ConsoleRole::Admin;
  request.merge_connections = [](const std::filesystem::path& ws, PipelineDoc& d) {
    return resolve_connection_refs(ws, d);
  };
  auto run = prepare_run(request);
  if (!run) return std::unexpected(answer_json_error("400 Bad Request", run.error().message()));
  prepared.run = std::move(*run);

  // The engine masks the SQL it reports already; the editor masks every text of the answer and
  // the stream again, so that no path carries a secret of the workspace's contexts, of a
  // secret-named property or of the secrets files to the browser.
  prepared.masks = secret_mask_pairs(load_repository_contexts(state.workspace, prepared.run.doc.nodes));
  prepared.masks.insert(prepared.masks.end(), prepared.run.ctx.bundle_secret_masks.begin(),
                        prepared.run.ctx.bundle_secret_masks.end());
  std::stable_sort(prepared.masks.begin(), prepared.masks.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return prepared;
}

}  // namespace sorbel
