#pragma once
// What both editor runs (the streamed run and the bridge's run_pipeline command) do with their
// request before anything is registered or runs: the document the caller may run, prepared as
// every run of a workspace document is (connections, secrets, the parameters it declares with
// their defaults and the values the request gives, context variables and date tokens), and the
// secret values its texts must not show.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/editor/state.h"
#include "console/server/response.h"
#include "engine/base/json/value.h"
#include "engine/exec/loop/prepare_run.h"
#include "engine/records/audit_log.h"

namespace sorbel {

struct EditorRunAsk {
  std::string_view audit_target;           // the route, for the audit lines
  std::optional<std::string> target_node;  // a partial run up to this node
  std::string trigger;                     // kEditorRunTrigger or kEditorPartialRunTrigger
};

struct PreparedEditorRun {
  PreparedRun run;
  std::string name;                         // "pipelineName", else the pipeline's run name, else "web"
  std::optional<std::string> pipeline_run;  // the workspace pipeline's run name, when "pipelineId" names one
  std::vector<std::pair<std::string, std::string>> masks;  // longest first
};

// Reads the body's "pipeline", "pipelineId", "pipelineName" and "params" (an object; members as
// the console's run routes read them) and prepares the run on `caller`'s word. Refusals, in
// order: 400 "bad pipeline: {}"; the 403 of editor_run_document (below admin, a pipeline not
// deployed as written); 400 "pipelineName is longer than {} bytes"; then, after the audit line of
// the parameters (audit_run_parameters, on the pipeline id, else the name), 400 with
// prepare_run's message (a connection, a secret, a parameter the pipeline does not declare
// below admin or a value not of its declared type).
std::expected<PreparedEditorRun, ConsoleResponse> prepare_editor_run(const WebEditorState& state,
                                                                    const ConsoleIdentity& caller, const Json& body,
                                                                    const EditorRunAsk& ask);

}  // namespace sorbel
