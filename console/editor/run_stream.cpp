#include "console/editor/run_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/editor/run_preparation.h"
#include "console/editor/run_record.h"
#include "console/editor/run_registry.h"
#include "console/server/response.h"
#include "engine/base/json/text.h"
#include "engine/context/http/server.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/masking/masking.h"
#include "engine/exec/run_records/lock.h"
#include "engine/exec/loop/prepare_run.h"
#include "engine/runs/run_lock_holder.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/masking/secret_masks.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/records/forms/run_forms.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

using StreamMasks = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kStreamResultPrefix = "event: result\ndata: ";

// The answer of a request refused before the stream starts, as write_raw_response makes it.
bool write_stream_refusal(HttpConnection& connection, const ConsoleResponse& response) {
  RawResponseHead head = raw_response_head(response);
  std::string bytes = std::move(head.head);
  if (head.send_body) bytes += response.body;
  return connection.write(bytes);
}

void mask_stream_text(std::string& text, const StreamMasks& masks) {
  if (!masks.empty()) text = mask_secret_text(text, masks);
}
void mask_stream_text(std::optional<std::string>& text, const StreamMasks& masks) {
  if (text) mask_stream_text(*text, masks);
}

void mask_stream_event(RunLogEvent& event, const StreamMasks& masks) {
  if (auto* finished = std::get_if<StageFinished>(&event)) {
    mask_stream_text(finished->error, masks);
    mask_stream_text(finished->sql, masks);
  } else if (auto* message = std::get_if<LogMessage>(&event)) {
    mask_stream_text(message->message, masks);
  }
}

void mask_stream_result(RunResult& result, const StreamMasks& masks) {
  mask_stream_text(result.error, masks);
  mask_stream_text(result.incomplete_reason, masks);
  for (auto& [id, node] : result.nodes) {
    mask_stream_text(node.error, masks);
    mask_stream_text(node.sql, masks);
    mask_stream_text(node.note, masks);
  }
}

// Frames go out on the run's thread. After the first write that fails (a client that went away,
// or one that took nothing for the write limit) no further frame is tried: the run must not
// wait the write limit again for every event of a client that is not reading.
class StreamWriter {
 public:
  explicit StreamWriter(HttpConnection& connection) : connection_(connection) {}
  void frame(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (broken_) return;
    if (!connection_.write(bytes)) broken_ = true;
  }
  bool broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  HttpConnection& connection_;
  std::mutex mu_;
  bool broken_ = false;
};

std::string stream_result_frame(const RunResult& result) {
  std::string frame(kStreamResultPrefix);
  try {
    append_json_compact(frame, run_result_to_value(result));
  } catch (...) {
    frame += "{}";
  }
  frame += "\n\n";
  return frame;
}

std::optional<std::string> stream_string_member(const Json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A run that never started because it was cancelled while it waited for its pool slot.
RunResult stream_cancelled_before_start() {
  RunResult result;
  result.status = RunStatus::Cancelled;
  result.error = "the run was cancelled before it started";
  result.category = "cancelled";
  return result;
}

// Gives the pool slot back however the stream ends.
struct StreamSlotRelease {
  std::optional<PoolSlot>& slot;
  ~StreamSlotRelease() {
    if (slot && slot->pool) release_pool_slot(*slot->pool);
  }
};

}  // namespace

std::string run_editor_stream(HttpConnection& connection, const ConsoleRequest& request, WebEditorState& state,
                              const ConsoleIdentity& identity) {
  const Json body = Json::parse(request.body, nullptr, false);
  std::optional<std::string> target = stream_string_member(body, "targetNodeId");
  if (target && target->empty()) target.reset();
  const std::string trigger = target ? kEditorPartialRunTrigger : kEditorRunTrigger;
  auto ready = prepare_editor_run(state, identity, body, EditorRunAsk{request.path, target, trigger});
  if (!ready) {
    if (!write_stream_refusal(connection, ready.error())) return "the client went away before the answer was written";
    return {};
  }
  PreparedRun& run = ready->run;
  const StreamMasks& masks = ready->masks;
  const std::optional<std::string>& pipeline_run = ready->pipeline_run;
  const std::string& pipeline_name = ready->name;
  // One run of a pipeline per workspace at a time, whoever starts it: an editor run of a
  // workspace pipeline runs beside no console or scheduled run of it.
  std::optional<StoreLock> run_lock;
  if (pipeline_run) {
    auto lock = acquire_pipeline_run_lock(state.workspace, *pipeline_run);
    if (!lock) {
      if (!write_stream_refusal(connection, answer_json_error("409 Conflict", lock.error().message())))
        return "the client went away before the answer was written";
      return {};
    }
    run_lock.emplace(std::move(*lock));
  }

  // Frames come for as long as the run goes on; each write still waits at most the write limit.
  connection.lift_answer_deadline();
  if (!connection.write(kEditorStreamHead)) return "the client went away before the stream started";

  // From here on the run belongs to the server, not to the client: it is entered where the
  // caller's cancel command finds it, and it ends by itself, by that cancel, or by its limit.
  EditorRunGuard registered = register_editor_run(state.runs, identity.label, run.ctx);
  std::optional<PoolSlot> slot = acquire_pool_slot(*state.pools, run.doc.resourcePool, run.ctx.cancel.get());
  StreamSlotRelease slot_release{slot};
  StreamWriter writer(connection);

  RunResult result;
  if (!slot) {
    result = stream_cancelled_before_start();
  } else {
    RunReceipt receipt =
        begin_editor_run_record(state.workspace, run.doc, pipeline_name, pipeline_run, trigger, &*slot);
    set_run_id(run.ctx, receipt.runId);
    // A console shows the run while it runs and can ask it to stop.
    std::optional<RunLockPresence> presence;
    if (run_lock)
      presence.emplace(RunLockPresence::announce(*run_lock, state.workspace, *pipeline_run, receipt.runId, trigger,
                                                 run.ctx.cancel));
    auto on_event = [&writer, &masks](RunLogEvent event) {
      mask_stream_event(event, masks);
      writer.frame(pipeline_event_frame(event));
    };
    result = run_engine_pipeline_with_events(run.ctx, run.doc, target, pipeline_name, on_event);
    mask_stream_result(result, masks);
    finish_editor_run(state.workspace, pipeline_run, std::move(receipt), result, trigger);
  }

  // The pipeline is free before the result is told, so that a client that starts the next run
  // on reading it is never refused by this one.
  run_lock.reset();
  if (writer.broken()) return "the client went away during the stream; the run finished and was recorded";
  writer.frame(stream_result_frame(result));
  if (writer.broken()) return "the client went away before the result was written; the run was recorded";
  return {};
}

}  // namespace sorbel
