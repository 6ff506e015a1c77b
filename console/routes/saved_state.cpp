#include "console/routes/saved_state.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "console/routes/backfill_tasks.h"
#include "console/routes/json_body.h"
#include "console/server/workspace.h"
#include "engine/base/json/text.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/incremental/backfill_store.h"
#include "engine/context/workspace/deployed_pipelines.h"
#include "engine/incremental/partition_plan.h"
#include "engine/incremental/watermarks.h"

namespace sorbel {
namespace {

constexpr std::uint64_t kConsoleBackfillConcurrency = 4;

ConsoleResponse state_route_bad(std::string_view message) {
  return answer_json_error("400 Bad Request", message);
}

// A backfill runs its pipeline once per slice: on the word of someone below admin, only a
// deployed one.
std::optional<ConsoleResponse> backfill_refusal(const ConsoleServerState& state, const ConsoleIdentity& caller,
                                                const std::filesystem::path& pipeline, std::string_view shown) {
  if (caller.role >= ConsoleRole::Admin || is_deployed_pipeline(state.workspace, pipeline)) return std::nullopt;
  return answer_json_error("403 Forbidden", not_deployed_message(shown, console_role_name(caller.role)));
}

ConsoleResponse backfill_create_action(const Json& body, ConsoleServerState& state, const ConsoleIdentity& caller) {
  auto pipeline = body_member_text(body, "pipeline");
  if (!pipeline) return state_route_bad("create needs a pipeline path");
  auto resolved = resolve_workspace_file(state.workspace, *pipeline);
  if (!resolved) return state_route_bad(resolved.error().message);
  if (auto refused = backfill_refusal(state, caller, *resolved, *pipeline)) return std::move(*refused);
  auto record = create_partition_backfill(
      state.workspace, resolved->string(), body_member_text(body, "from").value_or(""),
      body_member_text(body, "to").value_or(""),
      body_member_unsigned(body, "maxConcurrent").value_or(kConsoleBackfillConcurrency),
      body_member_text(body, "occurrence"));
  if (!record) return state_route_bad(record.error());
  if (body_member_bool(body, "dryRun").value_or(false)) {
    Json keys = Json::array();
    for (const PartitionRun& slice : record->partitions) keys.push_back(slice.key);
    Json answer = Json::object();
    answer["dryRun"] = true;
    answer["count"] = record->partitions.size();
    answer["partitions"] = std::move(keys);
    return answer_json(answer);
  }
  // The id is reserved on disk before the record is written, so two creates of one pipeline in
  // the same millisecond (here or in another process) never share a record file.
  if (auto stored = store_new_backfill(state.workspace, *record, record->pipeline); !stored)
    return answer_json_error("500 Internal Server Error", stored.error());
  const std::size_t count = record->partitions.size();
  const std::string id = record->id;
  (void)claim_backfill_worker(id);
  const BackfillTaskMode mode{body_member_bool(body, "force").value_or(false), false, caller.role < ConsoleRole::Admin};
  if (auto started = start_backfill_task(state.workspace, state.duckdb_program, std::move(*record), mode);
      !started)
    return answer_json_error("500 Internal Server Error", started.error());
  Json answer = Json::object();
  answer["accepted"] = true;
  answer["id"] = id;
  answer["partitions"] = count;
  return answer_json(answer);
}

ConsoleResponse backfill_retry_action(const Json& body, ConsoleServerState& state, const ConsoleIdentity& caller) {
  auto id = body_member_text(body, "id");
  if (!id) return state_route_bad("retry needs an id");
  // The claim comes first: two retries at the same moment cannot both pass it, and a backfill
  // whose slices a worker of this process still runs is not handed to a second worker.
  if (!claim_backfill_worker(*id))
    return answer_json_error("409 Conflict",
                             fmt::format("backfill {} is still running in this console; retry it "
                                         "once its running partitions have finished",
                                         *id));
  struct ClaimUnlessStarted {
    std::string id;
    bool started = false;
    ~ClaimUnlessStarted() {
      if (!started) release_backfill_worker(id);
    }
  } claim{*id};

  // Slices a dead owner left running become interrupted first, so the retry picks them up.
  if (auto first = load_backfill_reconciled(state.workspace, *id); !first)
    return answer_json_error("404 Not Found", first.error());
  // The change is made on the record as it stands under its lock, so that a slice runner of
  // another process never has its recorded outcome overwritten by an older copy.
  auto lock = acquire_store_lock(state.workspace, backfill_lock_name(*id));
  if (!lock) return answer_json_error("409 Conflict", lock.error().message());
  std::optional<StoreLock> held(std::move(*lock));
  auto record = load_backfill(state.workspace, *id);
  if (!record) return answer_json_error("404 Not Found", record.error());
  if (auto refused = backfill_refusal(state, caller, record->pipelinePath, record->pipelinePath))
    return std::move(*refused);
  const std::uint64_t retried = retry_failed_partitions(record->partitions, body_member_text(body, "partition"));
  if (retried == 0) {
    Json answer = Json::object();
    answer["retried"] = 0;
    answer["id"] = *id;
    return answer_json(answer);
  }
  record->pid = static_cast<std::uint32_t>(::getpid());
  if (auto saved = save_backfill(state.workspace, *record); !saved)
    return answer_json_error("500 Internal Server Error", saved.error());
  held.reset();  // released before the worker, which takes it for every slice, starts
  claim.started = true;
  const BackfillTaskMode mode{true, true, caller.role < ConsoleRole::Admin};
  if (auto started = start_backfill_task(state.workspace, state.duckdb_program, std::move(*record), mode);
      !started)
    return answer_json_error("500 Internal Server Error", started.error());
  Json answer = Json::object();
  answer["accepted"] = true;
  answer["id"] = *id;
  answer["retried"] = retried;
  return answer_json(answer);
}

ConsoleResponse backfill_cancel_action(const Json& body, ConsoleServerState& state) {
  auto id = body_member_text(body, "id");
  if (!id) return state_route_bad("cancel needs an id");
  auto lock = acquire_store_lock(state.workspace, backfill_lock_name(*id));
  if (!lock) return answer_json_error("409 Conflict", lock.error().message());
  auto record = load_backfill(state.workspace, *id);
  if (!record) return answer_json_error("404 Not Found", record.error());
  const std::uint64_t cancelled = cancel_pending_partitions(record->partitions);
  record->pid.reset();
  if (auto saved = save_backfill(state.workspace, *record); !saved)
    return answer_json_error("500 Internal Server Error", saved.error());
  Json answer = Json::object();
  answer["cancelled"] = cancelled;
  answer["id"] = *id;
  return answer_json(answer);
}

}  // namespace

ConsoleResponse set_watermark_route(const ConsoleRequest& request, ConsoleServerState& state) {
  auto pipeline = pipeline_from_file_param(state, request);
  if (!pipeline) return state_route_bad(pipeline.error());
  const Json body = write_route_body(request.body);
  auto node = body_member_text(body, "node");
  if (!node) return state_route_bad("missing node");
  auto value = body_member_text(body, "value");
  Result<void> set;
  if (auto snapshot = body_member_unsigned(body, "snapshot_id")) {
    if (value) return state_route_bad("give value or snapshot_id, not both");
    set = set_snapshot_watermark(pipeline->workspace, pipeline->pipeline_id, *node, *snapshot);
  } else if (value) {
    set = set_incremental_watermark(pipeline->workspace, pipeline->pipeline_id, *node, *value,
                                    body_member_text(body, "type"));
  } else {
    return state_route_bad("missing value or snapshot_id");
  }
  if (!set) return state_route_bad(set.error().message());
  Json answer = Json::object();
  answer["ok"] = true;
  answer["node"] = *node;
  return answer_json(answer);
}

ConsoleResponse clear_watermark_route(const ConsoleRequest& request, ConsoleServerState& state) {
  auto pipeline = pipeline_from_file_param(state, request);
  if (!pipeline) return state_route_bad(pipeline.error());
  auto node = request.query.find("node");
  if (node == request.query.end()) return state_route_bad("missing node");
  if (auto cleared = clear_watermark(pipeline->workspace, pipeline->pipeline_id, node->second); !cleared)
    return state_route_bad(cleared.error().message());
  Json answer = Json::object();
  answer["ok"] = true;
  answer["cleared"] = node->second;
  return answer_json(answer);
}

ConsoleResponse backfill_action_route(const ConsoleRequest& request, ConsoleServerState& state,
                                      const ConsoleIdentity& identity) {
  const Json body = write_route_body(request.body);
  const std::string action = body_member_text(body, "action").value_or("");
  if (action == "create") return backfill_create_action(body, state, identity);
  if (action == "retry") return backfill_retry_action(body, state, identity);
  if (action == "cancel") return backfill_cancel_action(body, state);
  std::string text = "unknown action ";
  append_json_string(text, action);
  return state_route_bad(text);
}

}  // namespace sorbel
