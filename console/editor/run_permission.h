#pragma once
// Who may run what from the web editor. Running a document is running code as the service (a
// code or shell step, a DuckDB statement that reads any file): an admin may run any document,
// as only an admin may deploy one; anyone else runs only what is deployed, a workspace pipeline
// exactly as its file holds it, and has the rest of what they hand in (SQL to check or complete,
// a pipeline to analyse, a source to inspect) bound by DuckDB held to the workspace's files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "console/editor/state.h"
#include "console/server/response.h"
#include "engine/base/json/value.h"
#include "engine/exec/engine_context.h"
#include "engine/records/audit_log.h"

namespace sorbel {

// The document an editor run runs on `caller`'s word. An admin's: `document`, as posted.
// Anyone else's: the deployed pipeline (deployed_pipelines.h) that `pipeline_id` names, "x",
// "x.json" or "pipelines/x.json" (pipelines/x.json, else x.json at the workspace's root), as
// its file holds it, when `document` is that file's JSON or the copy of it with its secrets
// masked that the caller reads (mask_secret_members), member order aside: so a deployed
// pipeline holding a literal secret runs with the secret, and the posted copy never replaces a
// byte of it. Otherwise 403 "running a pipeline that is not deployed as written needs the admin
// role; you have {role}", after an audit entry (the caller, "editor.api", `target`, denied).
std::expected<Json, ConsoleResponse> editor_run_document(const std::filesystem::path& workspace,
                                                         const ConsoleIdentity& caller, const Json& document,
                                                         const std::optional<std::string>& pipeline_id,
                                                         std::string_view target);

// The run handle of work the editor does on `caller`'s word without running a deployed pipeline
// as written: analyses, completion, pipelines made from SQL, lineage, drift and source
// inspection. Below admin it is confined to the workspace's ordinary files
// (engine/context/workspace/workspace_confinement.h), a source read by running it refused as "... needs
// the admin role; you have {role}"; an admin's handle is not confined. Walks the workspace.
EngineContext editor_analysis_handle(const WebEditorState& state, const ConsoleIdentity& caller);

}  // namespace sorbel
