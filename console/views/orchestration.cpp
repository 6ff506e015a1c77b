#include "console/views/orchestration.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/server/record_answers.h"
#include "console/server/workspace.h"
#include "console/views/catalog.h"
#include "console/views/schedules.h"
#include "engine/incremental/backfill_store.h"
#include "engine/incremental/watermarks.h"
#include "engine/orchestration/schedules/plans.h"
#include "engine/orchestration/work/batch_queue.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

namespace {

constexpr std::string_view kOrchestrationViewBadRequest = "400 Bad Request";

// The "id" query parameter when it is present; the refusal to answer when it is not plain.
struct OrchestrationIdParam {
  std::optional<std::string> id;
  std::optional<ConsoleResponse> refusal;
};

OrchestrationIdParam orchestration_id_param(const ConsoleRequest& request) {
  auto it = request.query.find("id");
  if (it == request.query.end()) return {};
  // A batch or backfill id names a file of the workspace: anything that could climb out of its
  // folder or name another one is refused before a path is made from it.
  if (!is_plain_name(it->second)) {
    return {std::nullopt,
            answer_json_error(std::string(kOrchestrationViewBadRequest),
                              fmt::format("id must be a plain name, not a path: \"{}\"", it->second))};
  }
  return {it->second, std::nullopt};
}

}  // namespace

ConsoleResponse schedules_view(const ConsoleRequest&, ConsoleServerState& state) {
  auto view = schedule_view_json(state.workspace);
  if (!view) return answer_json_error("500 Internal Server Error", view.error());
  return answer_json(**view);
}

ConsoleResponse plans_view(const ConsoleRequest&, ConsoleServerState& state) {
  auto plans = load_plans(state.workspace);
  if (!plans) return answer_json_error("500 Internal Server Error", plans.error());
  Json body = Json::object();
  body["plans"] = plans_to_value(*plans);
  return answer_json(body);
}

ConsoleResponse catalog_view_route(const ConsoleRequest&, ConsoleServerState& state) {
  return answer_records_json(*catalog_view_json(state.workspace));
}

ConsoleResponse batches_view(const ConsoleRequest&, ConsoleServerState& state) {
  Json list = Json::array();
  // list_batches keeps the queue files (not ledgers) in byte order of their names.
  for (const BatchEntry& batch : list_batches(state.workspace))
    list.push_back(batch_status_to_value(batch_status(state.workspace, batch.id)));
  Json body = Json::object();
  body["batches"] = std::move(list);
  return answer_json(body);
}

ConsoleResponse batch_view(const ConsoleRequest& request, ConsoleServerState& state) {
  auto param = orchestration_id_param(request);
  if (param.refusal) return std::move(*param.refusal);
  if (!param.id) return answer_json_error(std::string(kOrchestrationViewBadRequest), "missing id");
  const std::string& id = *param.id;

  std::vector<LedgerLine> ledger = read_batch_ledger(state.workspace, id);
  Json recent = Json::array();
  std::size_t kept = 0;
  for (auto line = ledger.rbegin(); line != ledger.rend() && kept < kBatchRecentLines; ++line, ++kept)
    recent.push_back(Json::parse(ledger_line_to_json(*line)));

  Json body = Json::object();
  body["status"] = batch_status_to_value(batch_status(state.workspace, id));
  body["recent"] = std::move(recent);
  return answer_json(body);
}

ConsoleResponse backfills_view(const ConsoleRequest& request, ConsoleServerState& state) {
  auto param = orchestration_id_param(request);
  if (param.refusal) return std::move(*param.refusal);
  if (param.id) {
    auto record = load_backfill(state.workspace, *param.id);
    if (!record) return answer_json_error("404 Not Found", record.error());
    return answer_json(backfill_to_value(*record));
  }
  Json list = Json::array();
  for (const Backfill& backfill : list_backfills(state.workspace)) list.push_back(backfill_to_value(backfill));
  Json body = Json::object();
  body["backfills"] = std::move(list);
  return answer_json(body);
}

ConsoleResponse watermarks_view(const ConsoleRequest& request, ConsoleServerState& state) {
  auto pipeline = pipeline_from_file_param(state, request);
  if (!pipeline) return answer_json_error(std::string(kOrchestrationViewBadRequest), pipeline.error());
  Json body = Json::object();
  body["pipeline"] = pipeline->pipeline_id;
  body["entries"] = watermark_entries_to_value(list_watermarks(pipeline->workspace, pipeline->pipeline_id));
  return answer_json(body);
}

}  // namespace sorbel
