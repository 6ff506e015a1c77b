#include "console/editor/run_commands.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/editor/run_record.h"
#include "console/editor/run_permission.h"
#include "console/editor/run_preparation.h"
#include "console/editor/run_registry.h"
#include "console/server/record_answers.h"
#include "console/server/workspace.h"
#include "engine/base/json/text.h"
#include "engine/context/credentials/bundle_secrets.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/context/placeholders/date_tokens.h"
#include "engine/context/workspace/run_targets.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/error_category.h"
#include "engine/exec/masking/masking.h"
#include "engine/exec/run_records/lock.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/run_status.h"
#include "engine/exec/masking/secret_masks.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/records/forms/run_forms.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "engine/runs/run_lock_holder.h"
#include "secrets/connection_refs.h"

namespace sorbel {
namespace {

using EditorSecretMasks = std::vector<std::pair<std::string, std::string>>;

// Gives the pool slot back when the command returns, whatever the path.
class EditorPoolSlotHold {
 public:
  explicit EditorPoolSlotHold(std::optional<PoolSlot> slot) : slot_(std::move(slot)) {}
  EditorPoolSlotHold(const EditorPoolSlotHold&) = delete;
  EditorPoolSlotHold& operator=(const EditorPoolSlotHold&) = delete;
  ~EditorPoolSlotHold() {
    if (slot_ && slot_->pool) release_pool_slot(*slot_->pool);
  }
  const PoolSlot* slot() const { return slot_ ? &*slot_ : nullptr; }

 private:
  std::optional<PoolSlot> slot_;
};

void mask_editor_text(std::optional<std::string>& text, const EditorSecretMasks& masks) {
  if (text) text = mask_secret_text(*text, masks);
}

// The run loop masks the SQL it reports with the masks it is handed; this pass repeats it over
// the whole answer, so that a secret of the workspace's contexts never reaches the editor even
// where the run loop did not know the workspace.
void mask_editor_run_result(RunResult& result, const EditorSecretMasks& masks) {
  if (masks.empty()) return;
  mask_editor_text(result.error, masks);
  mask_editor_text(result.incomplete_reason, masks);
  for (auto& [id, node] : result.nodes) {
    mask_editor_text(node.sql, masks);
    mask_editor_text(node.error, masks);
    mask_editor_text(node.note, masks);
  }
}

RunResult editor_cancelled_waiting_result(std::chrono::steady_clock::time_point started,
                                          const std::string& pool) {
  RunResult result = failed_run_result(
      started, fmt::format("cancelled while it waited for a free slot of resource pool {}", pool));
  result.status = RunStatus::Cancelled;
  result.category = std::string(category_word(ErrorCategory::Cancelled));
  return result;
}

}  // namespace

ConsoleResponse editor_run_pipeline(const EditorCommandCall& call) {
  WebEditorState& state = call.state;
  auto prepared = prepare_editor_run(state, call.caller, editor_command_args(call.body),
                                     EditorRunAsk{"/api/cmd/run_pipeline", std::nullopt, kEditorRunTrigger});
  if (!prepared) return std::move(prepared.error());
  PipelineDoc& doc = prepared->run.doc;
  const EditorSecretMasks& masks = prepared->masks;
  const std::optional<std::string>& pipeline_run = prepared->pipeline_run;
  const std::string& label = prepared->name;
  // One run of a pipeline per workspace at a time, whoever starts it: an editor run of a
  // workspace pipeline runs beside no console or scheduled run of it.
  std::optional<StoreLock> run_lock;
  if (pipeline_run) {
    auto lock = acquire_pipeline_run_lock(state.workspace, *pipeline_run);
    if (!lock) return answer_json_error("409 Conflict", lock.error().message());
    run_lock.emplace(std::move(*lock));
  }
  EngineContext& ctx = prepared->run.ctx;
  // From here to the return the caller's cancel_pipeline reaches this run.
  EditorRunGuard registered = register_editor_run(state.runs, call.caller.label, ctx);
  const auto started = std::chrono::steady_clock::now();
  std::optional<PoolSlot> taken;
  std::string pool_name;
  bool cancelled_waiting = false;
  if (state.pools) {
    pool_name = pool_name_or_default(state.pools->capacities(), doc.resourcePool);
    // A cancel ends the wait too: a stopped run never stays parked behind the pool's other runs.
    taken = acquire_pool_slot(*state.pools, doc.resourcePool, ctx.cancel.get());
    cancelled_waiting = !taken;
  }
  EditorPoolSlotHold slot(std::move(taken));

  RunReceipt receipt =
      begin_editor_run_record(state.workspace, doc, label, pipeline_run, kEditorRunTrigger, slot.slot());
  set_run_id(ctx, receipt.runId);
  // A console shows the run while it runs and can ask it to stop.
  std::optional<RunLockPresence> presence;
  if (run_lock)
    presence.emplace(RunLockPresence::announce(*run_lock, state.workspace, *pipeline_run, receipt.runId,
                                               std::string(kEditorRunTrigger), ctx.cancel));
  RunResult result = cancelled_waiting ? editor_cancelled_waiting_result(started, pool_name)
                                       : run_engine_pipeline(ctx, doc, label);
  finish_editor_run(state.workspace, pipeline_run, std::move(receipt), result, kEditorRunTrigger);

  mask_editor_run_result(result, masks);
  try {
    return answer_json(run_result_to_value(result));
  } catch (const std::exception& e) {
    return answer_json_error("500 Internal Server Error", e.what());
  }
}

ConsoleResponse editor_settings_load_context_vars(const EditorCommandCall& call) {
  Json vars = Json::object();
  // The file says nothing of which values are secret: below admin the names are told, no value.
  const bool shows_values = call.caller.role >= ConsoleRole::Admin;
  try {
    for (const auto& [name, value] : load_settings_context_file(call.state.workspace))
      vars[name] = shows_values ? value : std::string("***");
  } catch (const std::exception&) {
    vars = Json::object();
  }
  return answer_json(vars);
}

ConsoleResponse editor_run_history(const EditorCommandCall& call) {
  const Json args = editor_command_args(call.body);
  auto pipeline_id = editor_text_arg(args, "pipelineId");
  if (!pipeline_id || !is_plain_name(*pipeline_id))
    return answer_json_error("400 Bad Request", "missing or invalid pipelineId");
  std::vector<RunRecord> history = load_run_history(call.state.workspace, *pipeline_id);
  std::reverse(history.begin(), history.end());
  // The records in the history file's own form, so that the editor reads what the file holds.
  auto value = parse_json_text(run_history_text(history));
  if (!value || !value->is_array()) return answer_json(Json::array());
  return answer_records_json(std::move(*value));
}

}  // namespace sorbel
