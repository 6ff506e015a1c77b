// The headless run: one pipeline file to a finished run, its summary on standard output and
// its outcome as the exit code.

#include <atomic>
#include <cstdio>
#include <memory>

#include <unistd.h>

#include "engine/base/process/stop_signals.h"
#include "engine/records/provenance_manifest.h"
#include "engine/runs/recorded_run.h"
#include "engine/runs/run_progress.h"
#include "engine/runs/run_summary.h"
#include "runner/commands.h"
#include "runner/running/run_state_edits.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

void put_run_text(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

std::expected<bool, std::string> run_pipeline_command(RunOptions o) {
  if (wants_state_edits(o)) {
    if (auto edited = run_state_edits(o); !edited) return std::unexpected(edited.error());
    return true;
  }
  if (o.verify_manifest) {
    auto valid = verify_provenance_manifest(*o.verify_manifest);
    if (!valid) return std::unexpected(valid.error());
    put_run_text(manifest_verdict_text(*valid));
    std::fflush(stdout);
    return *valid;
  }
  if (!o.pipeline) return std::unexpected(std::string("--pipeline is required"));

  RecordedRunRequest request;
  request.run.pipeline = *o.pipeline;
  request.run.workspace = o.workspace;
  request.run.duckdb = o.duckdb;
  request.run.log_dir = o.log_dir;
  request.run.name = o.name;
  request.run.target = o.target;
  request.run.params = o.params;
  request.run.param_source = o.param_source;
  request.run.merge_connections = [](const std::filesystem::path& workspace, PipelineDoc& doc) {
    return resolve_connection_refs(workspace, doc);
  };
  request.run.on_note = [](const std::string& note) {
    std::fprintf(stderr, "sorbel: %s\n", note.c_str());
  };
  request.parent_run_id = o.parent_run_id;
  request.reused_outputs = o.bindings;
  request.skipped_nodes = o.skip_nodes;

  // From here on Ctrl-C and SIGTERM stop the run instead of the process: a vault command still
  // at work while the run is prepared is killed, and a started run kills and reaps DuckDB,
  // removes its run folder and ends "cancelled".
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  if (auto installed = install_stop_signals(
          request.cancel, "sorbel-runner: stopping; interrupt again to end at once");
      !installed)
    std::fprintf(stderr,
                 "sorbel-runner: could not install a stop handler (%s); Ctrl-C will stop the "
                 "process immediately\n",
                 installed.error().c_str());

  RecordedRunEvents events;
  events.on_locked = [](const PreparedRun& run) {
    std::fprintf(stderr, "sorbel-runner: %s (workspace %s)\n", run.pipeline.c_str(),
                 run.workspace.c_str());
  };
  events.on_run_id = [](const std::string& run_id) {
    std::printf("run id   : %s\n", run_id.c_str());
    std::fflush(stdout);
  };
  // On a terminal, or when asked, each stage shows as it starts and ends on standard error.
  std::unique_ptr<RunProgress> progress;
  if (o.progress || ::isatty(STDERR_FILENO) == 1) {
    progress = terminal_run_progress([](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
    events.on_event = progress->callback();
  }
  auto run = run_recorded_pipeline(request, events);
  progress.reset();
  if (!run && run.error().kind() == ErrorKind::Cancelled) {
    // A stop is not a usage error: it ends like a cancelled run.
    std::fprintf(stderr, "sorbel-runner: cancelled\n");
    return false;
  }
  if (!run) return std::unexpected(run.error().message());

  const RunResult& result = run->result;
  put_run_text(run_summary_text(result, run->recorded));
  if (o.target) put_run_text(target_rows_text(result, *o.target));
  if (result.status == RunStatus::Ok && run_manifest_wanted(o.write_manifest)) {
    if (auto written = write_recorded_run_manifest(*run)) {
      std::printf("manifest : %s\n", written->c_str());
    } else {
      std::fprintf(stderr, "manifest : skipped (%s)\n", written.error().c_str());
    }
  }
  std::fflush(stdout);
  return result.status == RunStatus::Ok;
}

}  // namespace sorbel
