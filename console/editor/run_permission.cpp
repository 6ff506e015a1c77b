#include "console/editor/run_permission.h"

#include <memory>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/json/hash.h"
#include "engine/base/json/text.h"
#include "console/server/workspace.h"
#include "engine/doc/doc_reader.h"
#include "engine/context/workspace/deployed_pipelines.h"
#include "engine/doc/secret_fields.h"
#include "engine/context/workspace/workspace_confinement.h"

namespace sorbel {

namespace {

// The file a pipeline id names: "x", "x.json" or "pipelines/x.json" give pipelines/x.json when
// it exists, else x.json at the workspace's root; none for an id that is not a plain name.
std::optional<std::filesystem::path> editor_pipeline_file(const std::filesystem::path& workspace,
                                                          std::string_view id) {
  if (id.starts_with("pipelines/")) id.remove_prefix(10);
  if (id.ends_with(".json")) id.remove_suffix(5);
  if (!is_plain_name(id)) return std::nullopt;
  const std::string file = std::string(id) + ".json";
  for (const std::filesystem::path& candidate : {workspace / "pipelines" / file, workspace / file}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The deployed document `pipeline_id` names, when `posted` is it or its masked copy.
std::optional<Json> deployed_document_as_posted(const std::filesystem::path& workspace, const Json& posted,
                                                const std::optional<std::string>& pipeline_id) {
  if (!pipeline_id) return std::nullopt;
  auto file = editor_pipeline_file(workspace, *pipeline_id);
  if (!file) return std::nullopt;
  // Read once: the bytes judged deployed are the bytes that run.
  auto read = read_judged_pipeline(workspace, *file);
  if (!read || !read->deployed) return std::nullopt;
  auto deployed = parse_json_text(strip_bom(read->bytes));
  if (!deployed) return std::nullopt;
  const std::string wanted = canonical_json_bytes(posted);
  if (canonical_json_bytes(*deployed) == wanted) return std::move(*deployed);
  Json masked = *deployed;
  mask_secret_members(masked);
  if (canonical_json_bytes(masked) == wanted) return std::move(*deployed);
  return std::nullopt;
}

}  // namespace

std::expected<Json, ConsoleResponse> editor_run_document(const std::filesystem::path& workspace,
                                                         const ConsoleIdentity& caller, const Json& document,
                                                         const std::optional<std::string>& pipeline_id,
                                                         std::string_view target) {
  if (caller.role >= ConsoleRole::Admin) return document;
  if (auto deployed = deployed_document_as_posted(workspace, document, pipeline_id)) return std::move(*deployed);
  append_audit_entry(workspace, std::make_shared<const ConsoleIdentity>(caller), "editor.api", target,
                     AuditOutcome::Denied);
  return std::unexpected(answer_forbidden(fmt::format(
      "running a pipeline that is not deployed as written needs the admin role; you have {}",
      console_role_name(caller.role))));
}

EngineContext editor_analysis_handle(const WebEditorState& state, const ConsoleIdentity& caller) {
  EngineContext ctx = new_run_handle(state.duckdb_program);
  if (caller.role < ConsoleRole::Admin)
    ctx.confinement = confine_to_workspace(
        state.workspace, fmt::format("needs the admin role; you have {}", console_role_name(caller.role)), false);
  return ctx;
}

}  // namespace sorbel
