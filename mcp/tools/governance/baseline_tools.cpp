/*
 * Answers the four baseline tools by checking the JSON arguments, calling the governance engine
 * and turning its result into JSON. Listing needs just a workspace; inspect, accept and clear
 * share one argument reader that yields a workspace, a pipeline and a node, or the text of the
 * first fault. Nothing is kept between calls, and every change to saved state is left to
 * accept_baseline and clear_baseline. Each row function pairs a handler with the schema call_tool
 * checks the arguments against before that handler runs.
 */
#include "mcp/tools/governance/baseline_tools.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/governance/baseline_changes.h"
#include "engine/governance/baseline_forms.h"
#include "engine/governance/data_baselines.h"
#include "engine/lineage/catalog_forms.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {
namespace {

// How many profiles accept keeps when `history` is not a non-negative integer.
constexpr std::uint64_t kBaselineDefaultHistory = 10;

// One node of one pipeline, as the three per-node tools name it.
struct BaselineTarget {
  // A folder path; the two names below must be plain names instead.
  std::filesystem::path workspace;
  std::string pipeline;
  std::string node;
};

// Checks that all three arguments are there before it looks at their form. With a workspace, an
// ill-formed pipelineName and no nodeId, the answer is therefore "missing 'nodeId'", and the bad
// name is reported on the next try.
std::expected<BaselineTarget, std::string> baseline_target_args(const Json& arguments) {
  auto pair = workspace_pipeline_args(arguments);
  if (!pair) return std::unexpected(pair.error());
  auto node = string_arg(arguments, "nodeId");
  if (!node) return std::unexpected(std::string("missing 'nodeId'"));
  // Both names must pass before a BaselineTarget exists, so the three handlers can hand its fields
  // to the engine without checking again.
  if (auto fault = plain_name_fault("pipelineName", pair->pipeline_name)) return std::unexpected(*fault);
  if (auto fault = plain_name_fault("nodeId", *node)) return std::unexpected(*fault);
  return BaselineTarget{std::move(pair->workspace), std::move(pair->pipeline_name), std::move(*node)};
}

// Only a non-negative JSON integer counts; anything else (a string, -1, 2.5) keeps the
// default. 0 keeps one profile, which the engine sees to.
std::uint64_t baseline_history_arg(const Json& arguments) {
  return unsigned_arg(arguments, "history").value_or(kBaselineDefaultHistory);
}

}  // namespace

ToolOutcome baseline_list_tool(const Json& arguments) {
  auto workspace = string_arg(arguments, "workspace");
  if (!workspace) return std::unexpected(std::string("missing 'workspace'"));
  // No error text can arise past the workspace check; an exception from the engine is turned into
  // one by run_tool_handler.
  return JsonValue(baseline_list_value(list_baselines(std::filesystem::path(*workspace))));
}

ToolOutcome baseline_inspect_tool(const Json& arguments) {
  auto target = baseline_target_args(arguments);
  if (!target) return std::unexpected(target.error());
  // Uses the same form as accept, so an agent reads the view before and after a promotion in one
  // shape.
  return JsonValue(baseline_status_to_value(baseline_report(target->workspace, target->pipeline, target->node)));
}

ToolOutcome baseline_accept_tool(const Json& arguments) {
  auto target = baseline_target_args(arguments);
  if (!target) return std::unexpected(target.error());
  // Changes saved state, so it runs after every argument has been read. A policy refusal comes
  // back through the same error path as a node with nothing to accept.
  auto report = accept_baseline(target->workspace, target->pipeline, target->node, baseline_history_arg(arguments));
  // The engine's error is an object with a display form, unlike target.error() above, which is
  // already text.
  if (!report) return std::unexpected(report.error().display());
  return JsonValue(baseline_status_to_value(*report));
}

ToolOutcome baseline_clear_tool(const Json& arguments) {
  auto target = baseline_target_args(arguments);
  if (!target) return std::unexpected(target.error());
  auto dropped = clear_baseline(target->workspace, target->pipeline, target->node);
  // Tests whether the call failed, not whether the count is 0: a returned 0 goes on to answer
  // {"ok": true, "dropped": 0}.
  if (!dropped) return std::unexpected(dropped.error().display());
  Json result = Json::object();
  result["ok"] = true;
  result["dropped"] = *dropped;
  return JsonValue(std::move(result));
}

ToolRow baseline_list_tool_row() {
  // Designated initialisers must follow the order in which ToolRow declares its members, so a new
  // one goes in its declared place, not simply at the end.
  return {.name = "baseline_list",
          .handler = baseline_list_tool,
          .description =
              "Every qa.baseline node in the workspace: how many profiles it has accepted, what the last run concluded, and whether a measured profile is waiting to be accepted.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace folder", .required = true}},
          .read_only = true};
}

// The key "nodeId" is written here and read in baseline_target_args; a rename has to reach both,
// or the handler reports as missing what the schema asked for.
ToolRow baseline_inspect_tool_row() {
  return {.name = "baseline_inspect",
          .handler = baseline_inspect_tool,
          .description =
              "What one qa.baseline node considers normal, against what the last run measured: the accepted median per metric, the observed value, the percentage change, and any violations that refused the run.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root (the folder holding pipelines/, state/ and .sorbel).", .required = true},
              {.name = "pipelineName", .type = "string", .description = "The pipeline's run name: its file stem (orders.json gives orders).", .required = true},
              {.name = "nodeId", .type = "string", .description = "The qa.baseline node whose profile this is.", .required = true}},
          .read_only = true};
}

// Sets no read_only, since accepting changes saved state. `history` is not marked required because
// baseline_history_arg supplies 10, a number the description repeats and which must change along
// with kBaselineDefaultHistory.
ToolRow baseline_accept_tool_row() {
  return {.name = "baseline_accept",
          .handler = baseline_accept_tool,
          .description =
              "Make the profile the LAST RUN measured the new accepted normal, for a source that legitimately changed shape. Promotes what a run saw - it cannot invent a number, so a node no run has measured has nothing to accept. Recorded in the audit log with the value it replaced. Refused when the workspace policy withholds state mutation.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root (the folder holding pipelines/, state/ and .sorbel).", .required = true},
              {.name = "pipelineName", .type = "string", .description = "The pipeline's run name: its file stem (orders.json gives orders).", .required = true},
              {.name = "nodeId", .type = "string", .description = "The qa.baseline node whose profile this is.", .required = true},
              {.name = "history", .type = "integer", .description = "How many profiles to keep, default 10"}}};
}

// Leaves read_only unset as accept does, because a history is removed. There is no `history`
// argument: the handler passes no count, and the whole history goes.
ToolRow baseline_clear_tool_row() {
  return {.name = "baseline_clear",
          .handler = baseline_clear_tool,
          .description =
              "Forget a node's accepted history so the next run starts it over and cannot fail against a baseline that no longer describes the source. Leaves the last observation alone - that is the evidence somebody is looking at. Audited, and refused when the policy withholds state mutation.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root (the folder holding pipelines/, state/ and .sorbel).", .required = true},
              {.name = "pipelineName", .type = "string", .description = "The pipeline's run name: its file stem (orders.json gives orders).", .required = true},
              {.name = "nodeId", .type = "string", .description = "The qa.baseline node whose profile this is.", .required = true}}};
}

}  // namespace sorbel::mcp
