#include "mcp/tools/runs/run_tools.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <variant>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/exec/loop/prepare_run.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/base/json/text.h"
#include "engine/exec/run_types.h"
#include "engine/records/forms/run_forms.h"
#include "engine/runs/recorded_run.h"
#include "engine/runs/run_progress.h"
#include "mcp/stdio_server.h"
#include "mcp/tools/args.h"
#include "mcp/tools/progress.h"
#include "secrets/connection_refs.h"

namespace sorbel::mcp {
namespace {

// The run's progress for a caller that asked for it: stages done of stages, one notification when
// the run starts, one as each stage ends, and, while a stage runs, one every two seconds that
// says it still runs. Those come between two whole numbers (done + n/(n+1) for the n-th), so
// the progress grows with each and never reaches the next stage's end.
std::unique_ptr<RunProgress> run_progress_events() {
  if (!tool_progress_wanted()) return nullptr;
  RunProgressSink sink;
  sink.on_run_started = [](const RunProgressPoint& point, std::uint32_t total) {
    report_tool_progress(0, point.total, fmt::format("0 of {} stages done", total));
  };
  sink.on_stage_finished = [](const RunProgressPoint& point, const StageFinished& finished) {
    report_tool_progress(static_cast<double>(point.done), point.total,
                         point.total ? fmt::format("{} of {} stages done ({} {})", point.done, *point.total,
                                                   finished.node_id, status_name(finished.status))
                                     : fmt::format("{} stages done ({} {})", point.done, finished.node_id,
                                                   status_name(finished.status)));
  };
  sink.on_still_running = [](const RunProgressPoint& point, const RunningStage& stage) {
    const double beat = static_cast<double>(stage.beat);
    report_tool_progress(static_cast<double>(point.done) + beat / (beat + 1.0), point.total,
                         fmt::format("{} of {} stages done; {} running for {}", point.done,
                                     point.total ? fmt::format("{}", *point.total) : std::string("?"), stage.node_id,
                                     progress_duration_text(stage.elapsed)));
  };
  return std::make_unique<RunProgress>(std::move(sink), std::chrono::seconds(2));
}

}  // namespace

ToolOutcome run_pipeline_outcome(const RunResult& result) {
  Json value = run_pipeline_result_value(result);
  if (result.status == RunStatus::Ok) return JsonValue(std::move(value));
  // A run that did not succeed did not do what was asked: the answer is an error whose first
  // line says so, with the run's record (which node failed, and why) following as JSON.
  std::string why = result.error.value_or("no error recorded");
  std::replace(why.begin(), why.end(), '\n', ' ');
  std::replace(why.begin(), why.end(), '\r', ' ');
  std::string text = result.status == RunStatus::Cancelled
                         ? fmt::format("run cancelled{}", result.error ? ": " + why : std::string())
                         : fmt::format("run failed: {}", why);
  text += '\n';
  text += json_to_pretty(value);
  return std::unexpected(std::move(text));
}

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

// The run parameters of the 'params' argument, as the runner's --param takes them: each value
// a text, an integer (its digits as written) or true/false.
std::expected<std::map<std::string, std::string>, std::string> run_params_arg(const Json& arguments) {
  std::map<std::string, std::string> out;
  auto it = arguments.find("params");
  if (it == arguments.end() || it->is_null()) return out;
  for (const auto& [name, value] : it->items()) {
    if (value.is_string()) out[name] = value.get<std::string>();
    else if (value.is_boolean()) out[name] = value.get<bool>() ? "true" : "false";
    else if (value.is_number_integer()) out[name] = value.dump();
    else if (value.is_number())
      return std::unexpected(fmt::format(
          "params: '{}' is a number with a fraction or past 64 bits, which JSON may not carry digit for digit; give it as a text", name));
    else
      return std::unexpected(fmt::format("params: '{}' must be a text, an integer or true/false", name));
  }
  return out;
}

ToolOutcome run_pipeline_tool(const Json& arguments) {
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
  const auto path = string_arg(arguments, "path");
  // Nothing runs towards a node the document lacks, and no receipt is written for a run that
  // never starts: the argument is refused, naming the nodes there are, as the runner does.
  if (target) {
    const std::filesystem::path shown = path ? std::filesystem::path(*path) : std::filesystem::path("(inline)");
    // The runner's words, named after this tool's argument: "target ghost: ... has no node ...".
    if (auto known = check_run_target(*doc, shown, *target); !known) {
      std::string_view message = known.error().message();
      if (message.starts_with("--")) message.remove_prefix(2);
      return std::unexpected(std::string(message));
    }
  }

  auto params = run_params_arg(arguments);
  if (!params) return std::unexpected(params.error());

  RunRequest request;
  request.params = std::move(*params);
  request.param_source = "run_pipeline params";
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
  const auto cancel = call_stop_flag();
  const std::unique_ptr<RunProgress> watched = run_progress_events();
  const EventCallback progress = watched ? watched->callback() : EventCallback();
  if (!workspace) {
    auto result = run_bare_pipeline(request, cancel, progress);
    if (!result) return std::unexpected(result.error().message());
    return run_pipeline_outcome(*result);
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
  RecordedRunEvents events;
  events.on_event = progress;
  auto run = run_recorded_pipeline(recorded, events);
  if (!run) return std::unexpected(run.error().message());
  return run_pipeline_outcome(run->result);
}

ToolRow run_pipeline_tool_row() {
  return {.name = "run_pipeline",
          .handler = run_pipeline_tool,
          .description =
              "Run a pipeline headlessly through the DuckDB engine. Returns per-node status, row counts, errors and a small result preview. Set 'target' to run only as far as one node and inspect it without executing the rest of the pipeline or any sink past it. Needs a DuckDB binary. Code and shell steps run with the rights of the user who started this server. Closing the server's standard input during the run stops it (recorded cancelled) and ends the server.",
          .properties = {
              {.name = "pipeline", .type = "object", .description = "Inline pipeline object."},
              {.name = "path", .type = "string", .description = "Path to a pipeline .json (use instead of 'pipeline')."},
              {.name = "duckdb", .type = "string", .description = "Path to the DuckDB CLI. Defaults to SORBEL_DUCKDB_BIN or 'duckdb' on PATH."},
              {.name = "workspace", .type = "string", .description = "Workspace root: the run takes the workspace's run lock, connections, context variables and run logs, and reads and writes relative paths (sources, sinks, child jobs) inside this folder, not the server's working folder. The run is named after the pipeline file's stem, as sorbel-runner names it, so the two share one lock and one saved state."},
              {.name = "target", .type = "string", .description = "Node id to stop at. Only this node and what feeds it run, so nothing downstream executes and no sink past it writes. Its rows come back in 'preview'."},
              {.name = "params", .type = "object", .description = "Run parameters by name, as sorbel-runner's --param NAME=VALUE gives them: {\"continent\": \"Europe\", \"limit\": 10}. Each value is a text, an integer or true/false; give a number with a fraction as a text (\"1.50\") so that its digits are kept."}},
          .choices = {kPipelineOrPath}};
}

}  // namespace sorbel::mcp
