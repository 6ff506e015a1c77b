/*
 * Turns the editor's plan requests into plan store calls and the outcomes into JSON answers.
 * Saving and deleting first change the store, then load the plans again through the helper that
 * listing uses, so the caller gets the stored state and not an echo of its request.
 */
#include "console/editor/plan_commands.h"

#include <exception>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/orchestration/schedules/plans.h"

namespace sorbel {
namespace {

// After a save or delete, an error from this load says nothing about the change, which the store
// has already accepted.
ConsoleResponse editor_plans_answer(const std::filesystem::path& workspace) {
  auto plans = load_plans(workspace);
  if (!plans) return answer_json_error("500 Internal Server Error", plans.error());
  try {
    return answer_json(plans_to_value(*plans));
  } catch (const std::exception&) {
    // Plans that load but throw while being converted are answered as an empty list, not as an
    // error.
    return answer_json(Json::array());
  }
}

// The store's bad_request flag separates a plan it refuses (400) from its own failure (500).
ConsoleResponse editor_plan_store_failure(const PlanStoreError& error) {
  return answer_json_error(error.bad_request ? "400 Bad Request" : "500 Internal Server Error", error.message);
}

}  // namespace

ConsoleResponse editor_plans_list(const EditorCommandCall& call) { return editor_plans_answer(call.state.workspace); }

ConsoleResponse editor_plans_save(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  auto plan = plan_from_value(editor_member_arg(args, "plan"));
  if (!plan) return answer_json_error("400 Bad Request", fmt::format("that is not a plan: {}", plan.error()));
  if (auto saved = save_plan(call.state.workspace, *plan); !saved) return editor_plan_store_failure(saved.error());
  return editor_plans_answer(call.state.workspace);
}

ConsoleResponse editor_plans_delete(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  const std::string id = editor_text_arg(args, "id").value_or("");
  if (auto removed = remove_plan(call.state.workspace, id); !removed)
    return editor_plan_store_failure(removed.error());
  return editor_plans_answer(call.state.workspace);
}

}  // namespace sorbel
