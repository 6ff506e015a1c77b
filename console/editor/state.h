#pragma once
// The web-editor server's shared state: built once by the `web` command when the server
// starts, shared by every connection thread for the life of the server.

#include <filesystem>
#include <memory>
#include <string>

#include "console/server/answer_budget.h"
#include "console/server/body_budget.h"
#include "console/server/delayed_answers.h"
#include "console/editor/run_registry.h"
#include "console/identity/access.h"
#include "engine/orchestration/resource_pools.h"

namespace sorbel {

struct WebEditorState {
  std::filesystem::path workspace;       // canonical
  std::filesystem::path duckdb_program;  // as the runner's other commands pass it to new_run_handle
  std::filesystem::path dist;            // the --dist front-end folder, canonical
  std::string listen_host;               // the --host text; the origin check compares with it
  std::unique_ptr<ConsoleAccess> access;
  // For the editor's commands: the resource pools its runs take slots of, and its runs in
  // progress.
  std::unique_ptr<PoolTable> pools;
  EditorRunRegistry runs;
  // What the bodies of the requests in progress may hold together, and their answers.
  RequestBodyBudget body_budget;
  RequestBodyBudget answer_budget{kAnswerBudgetBytes};
  // Refusals written later, without a thread (a flood of wrong tokens slowed down).
  DelayedAnswers delayed_answers;
};

}  // namespace sorbel
