#include "mcp/tools/runs/run_tools.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/exec/loop/prepare_run.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/run_types.h"
#include "engine/records/forms/run_forms.h"
#include "engine/runs/recorded_run.h"
#include "mcp/stdio_server.h"
#include "mcp/tools/args.h"
#include "secrets/connection_refs.h"

namespace sorbel::mcp {
namespace {

bool run_doc_has_node(const PipelineDoc& doc, const std::string& id) {
  return std::any_of(doc.nodes.begin(), doc.nodes.end(), [&](const PipelineNode& n) { return n.id == id; });
}

}  // namespace

Json run_pipeline_result_value(const RunResult& result) {
  Json value = run_result_to_value(result);
  Json& previews = value["preview"];
  for (std::size_t i = 0; i < result.preview.size() && i < previews.size(); ++i) {
    Json& preview = previews[i];
    // The agent reads names; the typed column records stay in the run's other forms.
    Json names = Json::array();
    for (const std::string& column : result.preview[i].columns) names.push_back(column);
    preview["columns"] = std::move(names);
    Json& rows = preview["rows"];
    if (rows.is_array() && rows.size() > kRunPreviewRows)
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kRunPreviewRows), rows.end());
  }
  return value;
}

ToolOutcome run_pipeline_tool(const Json& arguments) {
  const auto started = std::chrono::steady_clock::now();
  auto loaded = load_pipeline_arg(arguments);
  if (!loaded) return std::unexpected(loaded.error());

  // The engine's run entry finds the program through SORBEL_DUCKDB_BIN (prepare_run reads the
  // environment), and sub-pipelines and child jobs inherit it from there.
  if (auto set = set_duckdb_bin_env(find_duckdb_bin(string_arg(arguments, "duckdb"))); !set)
    return std::unexpected(set.error());

  const auto workspace = string_arg(arguments, "workspace");
  // The environment cannot carry a NUL: the value would be cut there and the run would log
  // and lock in another folder than the one named.
  if (workspace && workspace->find('\0') != std::string::npos)
    return std::unexpected(std::string("workspace: a path cannot hold a NUL character"));

  auto doc = pipeline_doc_from_arg(*loaded->document);
  if (!doc) return std::unexpected(doc.error());
  const auto target = string_arg(arguments, "target");
  // Nothing runs towards a node the document lacks; that is the run's answer, not a failure
  // of the call, and no receipt is written for a run that never starts.
  if (target && !run_doc_has_node(*doc, *target))
    return JsonValue(run_pipeline_result_value(
        failed_run_result(started, fmt::format("Target node '{}' not found", *target))));

  const auto path = string_arg(arguments, "path");
  RunRequest request;
  request.pipeline = path ? std::filesystem::path(*path) : std::filesystem::path("(inline)");
  request.document = std::move(*doc);
  request.name = loaded->name;
  request.target = target;
  request.trigger = "mcp";
  request.capture_previews = true;
  // Standard error is the server's log; standard output carries the protocol.
  request.on_note = [](const std::string& note) { std::fprintf(stderr, "sorbel-mcp: %s\n", note.c_str()); };

  // An agent that goes away stops the run: its children are killed and the run ends
  // "cancelled" (recorded so in a workspace) instead of working on for nobody.
  const auto cancel = client_gone_flag();
  if (!workspace) {
    auto result = run_bare_pipeline(request, cancel);
    if (!result) return std::unexpected(result.error().message());
    return JsonValue(run_pipeline_result_value(*result));
  }

  // Relative paths of a workspace run are the workspace's: the run works inside it, and the
  // workspace is named absolutely so that it still names the same folder from there.
  std::error_code ec;
  const std::filesystem::path workspace_folder = std::filesystem::absolute(std::filesystem::path(*workspace), ec);
  if (ec) return std::unexpected(fmt::format("workspace: cannot enter {}: {}", *workspace, ec.message()));
  auto inside = WorkingFolderScope::enter(workspace_folder);
  if (!inside) return std::unexpected(inside.error());
  RecordedRunRequest recorded;
  recorded.run = std::move(request);
  recorded.run.workspace = workspace_folder;
  recorded.cancel = cancel;
  recorded.run.merge_connections = [](const std::filesystem::path& ws, PipelineDoc& d) {
    return resolve_connection_refs(ws, d);
  };
  // The lock is held by `run` until the answer is made.
  auto run = run_recorded_pipeline(recorded, {});
  if (!run) return std::unexpected(run.error().message());
  return JsonValue(run_pipeline_result_value(run->result));
}

ToolRow run_pipeline_tool_row() {
  return {.name = "run_pipeline",
          .handler = run_pipeline_tool,
          .description =
              "Run a pipeline headlessly through the DuckDB engine. Returns per-node status, row counts, errors and a small result preview. Set 'target' to run only as far as one node and inspect it without executing the rest of the pipeline or any sink past it. Needs a DuckDB binary. Code and shell steps run with the rights of the user who started this server. Closing the server's standard input during the run stops it (recorded cancelled) and ends the server.",
          .properties = {
              {.name = "pipeline", .type = "object"},
              {.name = "path", .type = "string"},
              {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."},
              {.name = "workspace", .type = "string", .description = "Workspace root: the run takes the workspace's run lock, connections, context variables and run logs, and reads and writes relative paths (sources, sinks, child jobs) inside this folder, not the server's working folder. The run is named after the pipeline file's stem, as sorbel-runner names it, so the two share one lock and one saved state."},
              {.name = "target", .type = "string", .description = "Node id to stop at. Only this node and what feeds it run, so nothing downstream executes and no sink past it writes. Its rows come back in 'preview'."}}};
}

}  // namespace sorbel::mcp
