/*
 * Serves the three tools that list, set and clear the saved state a pipeline resumes from. Each
 * handler first turns its arguments into a workspace and a pipeline name through
 * saved_state_target, then hands the work to the engine and wraps the answer in a JSON object; a
 * failure leaves as a text error instead. Setting has an extra step: the edit is checked against
 * the pipeline's file, and only a passed check leads to a write. The handlers keep nothing in
 * memory between calls. The row functions at the end tie each handler to its published name and
 * input schema.
 */
#include "mcp/tools/workspace/saved_state_tools.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/pipeline_doc.h"
#include "engine/incremental/saved_state_commands.h"
#include "engine/incremental/watermarks.h"
#include "engine/lineage/workspace_scan.h"
#include "mcp/tools/args.h"

namespace sorbel::mcp {
namespace {

// The pipeline name is the stem of the pipeline's file and becomes the state folder's name: a
// path in its place is refused rather than quietly turned into another folder.
std::expected<WorkspacePipeline, std::string> saved_state_target(const Json& arguments) {
  auto target = workspace_pipeline_args(arguments);
  if (!target) return target;
  // Listing goes through this check as well as setting and clearing, so a name refused by one tool
  // is refused by all three, and the engine calls below get only names that passed.
  if (auto fault = plain_name_fault("pipelineName", target->pipeline_name)) return std::unexpected(*fault);
  return target;
}

// Engine refusals reach the agent in their display form, so a policy refusal reads "config:
// policy: ..."; a file system failure is the bare system text.
std::string saved_state_error(const EngineError& error) { return error.display(); }

// The workspace's pipeline file whose run name is `name`, when exactly one has it: the file a
// hand edit of its saved state is checked against, as the runner's --pipeline is.
std::optional<std::filesystem::path> saved_state_pipeline_file(const std::filesystem::path& workspace,
                                                               const std::string& name) {
  // Stays empty until the first match. The whole list has to be walked even after that, because a
  // second match changes the answer.
  std::optional<std::filesystem::path> found;
  for (const std::filesystem::path& file : list_workspace_pipeline_files(workspace)) {
    if (pipeline_file_run_name(file) != name) continue;
    // Two files with the same run name leave no way to tell which one the state belongs to, so the
    // result is the same as for no match: with orders.json in two listed folders, neither is used.
    if (found) return std::nullopt;
    found = file;
  }
  return found;
}

}  // namespace

ToolOutcome backfill_list_tool(const Json& arguments) {
  auto target = saved_state_target(arguments);
  if (!target) return std::unexpected(target.error());
  Json result = Json::object();
  result["pipeline"] = target->pipeline_name;
  // Entries come from the state itself and not from the pipeline's file, which this handler never
  // looks up.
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
  // Together with the next check this leaves exactly one of the two set. The code below depends on
  // it: once `snapshot` is empty, `*value` is dereferenced without another test.
  if (!snapshot && !value) return std::unexpected(std::string("provide 'value' or 'snapshotId'"));
  if (snapshot && value) return std::unexpected(std::string("give 'value' or 'snapshotId', not both"));
  // Checked as the runner's `backfill set` checks it: the node must be one of the pipeline's
  // that keeps this kind of state (or, with no such pipeline file, one that has saved state),
  // and the value one DuckDB reads as its type, as the next run compares it.
  const SavedStateEditTarget edit{saved_state_pipeline_file(target->workspace, target->pipeline_name),
                                  target->workspace, target->pipeline_name, find_duckdb_bin(std::nullopt)};
  // Must run before either write below, since it is what turns down an unsuitable node or value.
  // For a snapshot id `value` is empty here, and only the pass or fail counts; for a watermark the
  // result is also the type name that gets stored.
  auto checked = check_saved_state_edit(edit, snapshot ? SavedStateKind::Snapshot : SavedStateKind::Watermark, *node,
                                        value, string_arg(arguments, "valueType"));
  if (!checked) return std::unexpected(fmt::format("set {}: {}", *node, checked.error().message()));
  // Filled in before the write, but returned only when the write succeeds, so "ok" never reaches
  // the caller after a failed one.
  Json result = Json::object();
  result["ok"] = true;
  result["node"] = *node;
  if (snapshot) {
    if (auto set = set_snapshot_watermark(target->workspace, target->pipeline_name, *node, *snapshot); !set)
      return std::unexpected(saved_state_error(set.error()));
    result["snapshotId"] = *snapshot;
  } else {
    // Stores the type the check returned, not the raw `valueType` argument, which may be absent.
    // The reply repeats that same type, so the agent sees what was saved.
    if (auto set = set_incremental_watermark(target->workspace, target->pipeline_name, *node, *value, *checked); !set)
      return std::unexpected(saved_state_error(set.error()));
    result["value"] = *value;
    result["valueType"] = *checked;
  }
  return JsonValue(std::move(result));
}

ToolOutcome backfill_clear_tool(const Json& arguments) {
  auto target = saved_state_target(arguments);
  if (!target) return std::unexpected(target.error());
  auto node = string_arg(arguments, "nodeId");
  if (!node) return std::unexpected(std::string("missing 'nodeId'"));
  // The node is not matched against the pipeline's file here, so state left by a node that has
  // since been removed can still be named. Clearing a node without state also succeeds: "cleared"
  // repeats the requested id and does not prove that something was there.
  if (auto cleared = clear_watermark(target->workspace, target->pipeline_name, *node); !cleared)
    return std::unexpected(saved_state_error(cleared.error()));
  Json result = Json::object();
  result["ok"] = true;
  result["cleared"] = *node;
  return JsonValue(std::move(result));
}

ToolRow backfill_list_tool_row() {
  return {.name = "backfill_list",
          .handler = backfill_list_tool,
          .description =
              "List the saved state a pipeline resumes from: incremental watermarks, DuckLake snapshot ids, Kafka resume offsets, spool positions and tumbling-window buffers. Each entry says whether it can be set by hand (`editable`) or only cleared.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace folder", .required = true},
              {.name = "pipelineName", .type = "string", .description = "The pipeline's run name: its file stem (orders.json gives orders), as sorbel-runner, the console and run_pipeline name a workspace pipeline's run and its saved state.", .required = true}},
          .read_only = true};
}

// `value`, `valueType` and `snapshotId` are left without the required mark because only one of
// value and snapshot id may be given. The schema states that in the description alone; the handler
// enforces it.
ToolRow backfill_set_tool_row() {
  return {.name = "backfill_set",
          .handler = backfill_set_tool,
          .description =
              "Set an incremental watermark (`value` + optional `valueType`) or a DuckLake snapshot id (`snapshotId`) so the next run resumes from there. REFUSED when the node holds a different kind of state - a Kafka offset, a spool position or a tumbling window cannot be set by hand, because overwriting them destroys what they were holding. Clear those instead. REFUSED too when state/ or the pipeline's state folder is a link out of the workspace.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root (the folder holding pipelines/, state/ and .sorbel).", .required = true},
              {.name = "pipelineName", .type = "string", .description = "The pipeline's run name: its file stem (orders.json gives orders), as sorbel-runner, the console and run_pipeline name a workspace pipeline's run and its saved state.", .required = true},
              {.name = "nodeId", .type = "string", .description = "The node whose saved state this is (backfill_list names them).", .required = true},
              {.name = "value", .type = "string", .description = "Watermark value"},
              {.name = "valueType", .type = "string", .description = "SQL type, default VARCHAR"},
              {.name = "snapshotId", .type = "integer", .description = "DuckLake snapshot id"}}};
}

// Not marked read-only, like the row for setting: an agent that relies on the hint must not take
// this for a harmless query.
ToolRow backfill_clear_tool_row() {
  return {.name = "backfill_clear",
          .handler = backfill_clear_tool,
          .description =
              "Remove a node's saved state so it starts over. NOTE: this is not always a full reload - a Kafka source with startFrom `latest` skips whatever is already in the topic when it has no saved offset, so clearing it moves PAST that backlog rather than replaying it.",
          .properties = {
              {.name = "workspace", .type = "string", .description = "Workspace root (the folder holding pipelines/, state/ and .sorbel).", .required = true},
              {.name = "pipelineName", .type = "string", .description = "The pipeline's run name: its file stem (orders.json gives orders), as sorbel-runner, the console and run_pipeline name a workspace pipeline's run and its saved state.", .required = true},
              {.name = "nodeId", .type = "string", .description = "The node whose saved state this is (backfill_list names them).", .required = true}}};
}

}  // namespace sorbel::mcp
