#include "console/routes/schedules_and_plans.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/routes/run_launcher.h"
#include "console/routes/schedule_request.h"
#include "engine/orchestration/schedules/plans.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

namespace {

// An empty body, or one that does not parse, reads as an empty object.
Json schedule_route_body(const ConsoleRequest& request) {
  Json body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return Json::object();
  return body;
}

std::string schedule_route_id(const Json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("id");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ConsoleResponse plan_store_failure(const PlanStoreError& error) {
  return answer_json_error(error.bad_request ? "400 Bad Request" : "500 Internal Server Error", error.message);
}

// One plan pipeline through the launcher: a refusal (the run lock held, a file that cannot be
// prepared) is the launch's error, a run that ran gives its status word and error.
std::expected<PlanPipelineResult, std::string> plan_result_of(const ConsoleLaunch& launch) {
  if (!launch) return std::unexpected(launch.error());
  const Json& outcome = **launch;
  PlanPipelineResult result;
  auto status = outcome.is_object() ? outcome.find("status") : outcome.end();
  result.status = outcome.is_object() && status != outcome.end() && status->is_string() ? status->get<std::string>() : "?";
  if (outcome.is_object()) {
    auto error = outcome.find("error");
    if (error != outcome.end() && error->is_string()) result.error = error->get<std::string>();
  }
  return result;
}

}  // namespace

ConsoleResponse schedule_write_route(const ConsoleRequest& request, ConsoleServerState& state) {
  auto answer = upsert_console_schedule(state.workspace, schedule_route_body(request));
  if (!answer) return answer_json_error("400 Bad Request", answer.error());
  return answer_json(*answer);
}

ConsoleResponse plan_write_route(const ConsoleRequest& request, ConsoleServerState& state) {
  auto plan = plan_from_value(schedule_route_body(request));
  if (!plan) return answer_json_error("400 Bad Request", "that is not a plan: " + plan.error());
  if (auto saved = save_plan(state.workspace, *plan); !saved) return plan_store_failure(saved.error());
  Json body = Json::object();
  body["saved"] = plan->id;
  return answer_json(body);
}

ConsoleResponse plan_remove_route(const ConsoleRequest& request, ConsoleServerState& state) {
  const std::string id = schedule_route_id(schedule_route_body(request));
  if (auto removed = remove_plan(state.workspace, id); !removed) return plan_store_failure(removed.error());
  Json body = Json::object();
  body["removed"] = id;
  return answer_json(body);
}

ConsoleResponse plan_run_route(const ConsoleRequest& request, ConsoleServerState& state,
                               const ConsoleIdentity& identity) {
  const Json body = schedule_route_body(request);
  const std::string id = schedule_route_id(body);
  std::optional<JsonValue> params_value;
  if (body.is_object()) {
    if (auto it = body.find("params"); it != body.end()) params_value = JsonValue(*it);
  }
  const ConsoleRunParams params = run_params_from_request(params_value ? &*params_value : nullptr);

  auto plans = load_plans(state.workspace);
  if (!plans) return answer_json_error("500 Internal Server Error", plans.error());
  auto plan = std::find_if(plans->begin(), plans->end(), [&](const Plan& p) { return p.id == id; });
  if (plan == plans->end()) return answer_json_error("404 Not Found", "no plan with that id");

  // Each pipeline takes its own run lock inside the launch, so a plan never runs a pipeline
  // beside another run of it.
  PlanRun run = run_plan(*plan, [&](const std::string& file) {
    return plan_result_of(run_console_pipeline(state, file, "plan", params, identity));
  });
  return answer_json(plan_run_to_value(run));
}

}  // namespace sorbel
