#include "console/editor/run_permission.h"

#include <memory>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/hash.h"
#include "engine/context/workspace/workspace_confinement.h"
#include "engine/lineage/workspace_scan.h"

namespace sorbel {

std::optional<ConsoleResponse> editor_run_refusal(const std::filesystem::path& workspace,
                                                  const ConsoleIdentity& caller, const Json& document,
                                                  const std::optional<std::string>& pipeline_id,
                                                  std::string_view target) {
  if (caller.role >= ConsoleRole::Admin) return std::nullopt;
  if (pipeline_id) {
    const std::string wanted = canonical_json_bytes(document);
    for (const LoadedPipeline& deployed : load_workspace_pipelines(workspace))
      if (deployed.id == *pipeline_id && canonical_json_bytes(*deployed.doc) == wanted) return std::nullopt;
  }
  append_audit_entry(workspace, std::make_shared<const ConsoleIdentity>(caller), "editor.api", target,
                     AuditOutcome::Denied);
  return answer_forbidden(fmt::format(
      "running a pipeline that is not deployed as written needs the admin role; you have {}",
      console_role_name(caller.role)));
}

EngineContext editor_analysis_handle(const WebEditorState& state, const ConsoleIdentity& caller) {
  EngineContext ctx = new_run_handle(state.duckdb_program);
  if (caller.role < ConsoleRole::Admin)
    ctx.confinement = confine_to_workspace(
        state.workspace, fmt::format("needs the admin role; you have {}", console_role_name(caller.role)), false);
  return ctx;
}

}  // namespace sorbel
