#include "mcp/saved_state_tools.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/incremental/watermarks.h"
#include "mcp/tool_args.h"

namespace sorbel::mcp {
namespace {

// The pipeline name is the stem of the pipeline's file and becomes the state folder's name: a
// path in its place is refused rather than quietly turned into another folder.
std::expected<WorkspacePipeline, std::string> saved_state_target(const Json& arguments) {
  auto target = workspace_pipeline_args(arguments);
  if (!target) return target;
  if (auto fault = plain_name_fault("pipelineName", target->pipeline_name)) return std::unexpected(*fault);
  return target;
}

// Engine refusals reach the agent in their display form, so a policy refusal reads "config:
// policy: ..."; a file system failure is the bare system text.
std::string saved_state_error(const EngineError& error) { return error.display(); }

}  // namespace

ToolOutcome backfill_list_tool(const Json& arguments) {
  auto target = saved_state_target(arguments);
  if (!target) return std::unexpected(target.error());
  Json result = Json::object();
  result["pipeline"] = target->pipeline_name;
  result["entries"] = watermark_entries_to_value(list_watermarks(target->workspace, target->pipeline_name));
  return JsonValue(std::move(result));
}

ToolOutcome backfill_set_tool(const Json& arguments) {
  auto target = saved_state_target(arguments);
  if (!target) return std::unexpected(target.error());
  auto node = string_arg(arguments, "nodeId");
  if (!node) return std::unexpected(std::string("missing 'nodeId'"));
  const std::optional<std::uint64_t> snapshot = unsigned_arg(arguments, "snapshotId");
  const std::optional<std::string> value = string_arg(arguments, "value");
  if (!snapshot && !value) return std::unexpected(std::string("provide 'value' or 'snapshotId'"));
  if (snapshot && value) return std::unexpected(std::string("give 'value' or 'snapshotId', not both"));
  Json result = Json::object();
  result["ok"] = true;
  result["node"] = *node;
  if (snapshot) {
    if (auto set = set_snapshot_watermark(target->workspace, target->pipeline_name, *node, *snapshot); !set)
      return std::unexpected(saved_state_error(set.error()));
    result["snapshotId"] = *snapshot;
  } else {
    if (auto set = set_incremental_watermark(target->workspace, target->pipeline_name, *node, *value,
                                             string_arg(arguments, "valueType"));
        !set)
      return std::unexpected(saved_state_error(set.error()));
    result["value"] = *value;
  }
  return JsonValue(std::move(result));
}

ToolOutcome backfill_clear_tool(const Json& arguments) {
  auto target = saved_state_target(arguments);
  if (!target) return std::unexpected(target.error());
  auto node = string_arg(arguments, "nodeId");
  if (!node) return std::unexpected(std::string("missing 'nodeId'"));
  if (auto cleared = clear_watermark(target->workspace, target->pipeline_name, *node); !cleared)
    return std::unexpected(saved_state_error(cleared.error()));
  Json result = Json::object();
  result["ok"] = true;
  result["cleared"] = *node;
  return JsonValue(std::move(result));
}

}  // namespace sorbel::mcp
