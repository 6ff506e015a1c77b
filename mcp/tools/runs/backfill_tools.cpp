#include "mcp/tools/runs/backfill_tools.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/incremental/backfill_jobs.h"
#include "engine/incremental/backfill_store.h"
#include "engine/incremental/chunk_exec.h"
#include "engine/incremental/partition_plan.h"
#include "engine/records/forms/operational_forms.h"
#include "mcp/tools/args.h"
#include "secrets/connection_refs.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBackfillDefaultConcurrency = 4;

// Runs the record's requested slices with the DuckDB program the call names (or the usual
// lookup). Each slice's document gets the workspace's saved connections merged in, as a run of
// the runner does; nothing is reported while the slices run.
std::expected<Backfill, std::string> backfill_run_slices(const fs::path& workspace, const Json& arguments,
                                                         Backfill record, bool force) {
  const fs::path duckdb = find_duckdb_bin(string_arg(arguments, "duckdb"));
  PrepareStep connections = [workspace](PipelineDoc& doc) -> std::optional<std::string> {
    if (auto merged = resolve_connection_refs(workspace, doc); !merged) return merged.error().message();
    return std::nullopt;
  };
  SliceEventSink quiet = [](const SliceEvent&) {};
  return run_backfill_by_kind(workspace, duckdb, std::move(record), force, connections, quiet);
}

// A run whose slices did not all succeed did not do what was asked: the tool's answer is an
// error that says so on its first line, the record (or the retry's result) following as JSON
// on the next, so that the agent sees which slices failed and why.
ToolOutcome backfill_run_outcome(const Backfill& record, Json result) {
  if (!any_partition_failed(record.partitions)) return JsonValue(std::move(result));
  std::size_t failed = 0;
  const PartitionRun* first = nullptr;
  for (const PartitionRun& slice : record.partitions)
    if (slice.state == PartitionState::Failed) {
      ++failed;
      if (!first) first = &slice;
    }
  std::string text = fmt::format("backfill {}: {} of {} slices failed", record.id, failed, record.partitions.size());
  if (first) {
    // One line: the record follows on the next.
    std::string why = first->error.value_or("no error recorded");
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::replace(why.begin(), why.end(), '\r', ' ');
    text += fmt::format(" (first {}: {})", first->key, why);
  }
  text += "; the record is kept, and action=retry runs the failed slices again\n";
  text += json_to_pretty(result);
  return std::unexpected(std::move(text));
}

ToolOutcome backfill_create(const fs::path& workspace, const Json& arguments) {
  auto path = string_arg(arguments, "path");
  if (!path) return std::unexpected(std::string("missing 'path'"));
  const std::string from = string_arg(arguments, "from").value_or("");
  const std::string to = string_arg(arguments, "to").value_or("");
  const std::uint64_t max_concurrent = unsigned_arg(arguments, "maxConcurrent").value_or(kBackfillDefaultConcurrency);
  auto record = create_partition_backfill(workspace, *path, from, to, max_concurrent,
                                          string_arg(arguments, "occurrence"));
  if (!record) return std::unexpected(record.error());
  if (bool_arg(arguments, "dryRun", false)) {
    Json keys = Json::array();
    for (const PartitionRun& slice : record->partitions) keys.push_back(slice.key);
    Json result = Json::object();
    result["dryRun"] = true;
    result["partitions"] = std::move(keys);
    result["count"] = record->partitions.size();
    return JsonValue(std::move(result));
  }
  // The id is claimed on disk before the record is written, so that a backfill of the same
  // pipeline created in the same millisecond by another process never shares its file.
  if (auto stored = store_new_backfill(workspace, *record, record->pipeline); !stored)
    return std::unexpected(stored.error());
  auto ran = backfill_run_slices(workspace, arguments, std::move(*record), bool_arg(arguments, "force", false));
  if (!ran) return std::unexpected(ran.error());
  return backfill_run_outcome(*ran, backfill_to_value(*ran));
}

ToolOutcome backfill_status(const fs::path& workspace, const Json& arguments) {
  if (auto id = string_arg(arguments, "id")) {
    // As stored: slices a dead owner left running show as running until a retry repairs them.
    auto record = load_backfill(workspace, *id);
    if (!record) return std::unexpected(record.error());
    return JsonValue(backfill_to_value(*record));
  }
  Json list = Json::array();
  for (const Backfill& record : list_backfills(workspace)) list.push_back(backfill_to_value(record));
  Json result = Json::object();
  result["backfills"] = std::move(list);
  return JsonValue(std::move(result));
}

ToolOutcome backfill_retry(const fs::path& workspace, const Json& arguments) {
  auto id = string_arg(arguments, "id");
  if (!id) return std::unexpected(std::string("missing 'id'"));
  // Only failed and interrupted slices: committed output is checked by the chunk runner itself.
  auto requeued = requeue_backfill(workspace, *id, string_arg(arguments, "partition"), false);
  if (!requeued) return std::unexpected(requeued.error());
  if (!requeued->record) {
    Json result = Json::object();
    result["retried"] = 0;
    result["note"] = "nothing was failed or interrupted";
    return JsonValue(std::move(result));
  }
  const std::uint64_t retried = requeued->retried + requeued->redone.size();
  auto ran = backfill_run_slices(workspace, arguments, std::move(*requeued->record), true);
  if (!ran) return std::unexpected(ran.error());
  Json result = Json::object();
  result["retried"] = retried;
  result["backfill"] = backfill_to_value(*ran);
  return backfill_run_outcome(*ran, std::move(result));
}

ToolOutcome backfill_cancel(const fs::path& workspace, const Json& arguments) {
  auto id = string_arg(arguments, "id");
  if (!id) return std::unexpected(std::string("missing 'id'"));
  auto cancelled = cancel_backfill(workspace, *id);
  if (!cancelled) return std::unexpected(cancelled.error());
  Json result = Json::object();
  result["cancelled"] = cancelled->cancelled;
  result["backfill"] = backfill_to_value(cancelled->record);
  return JsonValue(std::move(result));
}

}  // namespace

ToolOutcome backfill_tool(const Json& arguments) {
  auto workspace = string_arg(arguments, "workspace");
  if (!workspace) return std::unexpected(std::string("missing 'workspace'"));
  auto action = string_arg(arguments, "action");
  if (!action) return std::unexpected(std::string("missing 'action'"));
  const bool runs = *action == "create" || *action == "retry";
  if (!runs && *action != "status" && *action != "cancel")
    return std::unexpected(fmt::format("unknown action {} - expected create, status, retry or cancel", *action));
  // Named absolutely, the workspace names the same folder from inside it.
  std::error_code ec;
  const fs::path ws = fs::absolute(fs::path(*workspace), ec);
  if (ec) return std::unexpected(fmt::format("workspace: cannot enter {}: {}", *workspace, ec.message()));
  if (!runs) return *action == "status" ? backfill_status(ws, arguments) : backfill_cancel(ws, arguments);
  // Slices read and write their relative paths, and a relative `path` is read, inside the
  // workspace, as a run of the workspace does, not in whatever folder the host started the
  // server in.
  auto inside = WorkingFolderScope::enter(ws);
  if (!inside) return std::unexpected(inside.error());
  return *action == "create" ? backfill_create(ws, arguments) : backfill_retry(ws, arguments);
}

ToolRow backfill_tool_row() {
  return {.name = "backfill",
          .handler = backfill_tool,
          .description =
              "Create, inspect, retry or cancel a partitioned backfill (#295). action=create runs it (add dryRun to see the partitions without queueing anything); status with no id lists them; retry re-queues failed and interrupted slices, optionally one named partition; cancel stops everything still open. Each slice is an ordinary durable run with its own run id, and acquires its pipeline's resource pool like any other. create and retry run inside the workspace: the slices' relative paths, and a relative 'path', are the workspace's. When a slice failed, create and retry answer an error naming how many failed and the first failure, followed by the record as JSON.",
          .properties = {
              {.name = "action", .type = "string", .enum_values = {"create", "status", "retry", "cancel"}, .description = "create runs a new backfill; status lists them (or shows one with id); retry re-queues failed and interrupted slices; cancel stops what is still open.", .required = true},
              {.name = "workspace", .type = "string", .description = "Workspace directory.", .required = true},
              {.name = "path", .type = "string", .description = "create: the partitioned pipeline .json (a relative path is read inside the workspace)."},
              {.name = "from", .type = "string", .description = "create: first date, YYYY-MM-DD."},
              {.name = "to", .type = "string", .description = "create: last date, inclusive."},
              {.name = "maxConcurrent", .type = "integer", .description = "create: the backfill's own ceiling (default 4). Resource pools still apply on top."},
              {.name = "dryRun", .type = "boolean", .description = "create: list the partitions and queue nothing."},
              {.name = "id", .type = "string", .description = "status/retry/cancel: the backfill id."},
              {.name = "partition", .type = "string", .description = "retry: only this partition key."},
              {.name = "occurrence", .type = "string", .description = "create: the schedule occurrence that caused this, so a re-fire does not repeat the work."},
              {.name = "force", .type = "boolean", .description = "create: run every slice even if an identical one already succeeded."},
              {.name = "duckdb", .type = "string", .description = "DuckDB CLI path. Defaults to SORBEL_DUCKDB_BIN or 'duckdb'."}}};
}

}  // namespace sorbel::mcp
