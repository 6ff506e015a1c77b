#pragma once
// Who may run what from the web editor. Running a document is running code as the service (a
// code or shell step, a DuckDB statement that reads any file): an admin may run any document,
// as only an admin may deploy one; anyone else runs only what is deployed, a workspace pipeline
// exactly as its file holds it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "console/server/response.h"
#include "engine/base/json_value.h"
#include "engine/records/audit_log.h"

namespace sorbel {

// None when `caller` may run `document`: an admin always; anyone else when `pipeline_id` names
// a workspace pipeline (the file stem of a document of load_workspace_pipelines) whose file holds
// the same JSON as `document`, member order aside. Otherwise 403 "running a pipeline that is not
// deployed as written needs the admin role; you have {role}", after an audit entry (the caller,
// "editor.api", `target`, denied).
std::optional<ConsoleResponse> editor_run_refusal(const std::filesystem::path& workspace,
                                                  const ConsoleIdentity& caller, const Json& document,
                                                  const std::optional<std::string>& pipeline_id,
                                                  std::string_view target);

}  // namespace sorbel
