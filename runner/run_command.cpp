// The headless run: one pipeline file to a finished run, its summary on standard output and
// its outcome as the exit code.

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/base/stop_signals.h"
#include "engine/context/process_env.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/prepare_run.h"
#include "engine/exec/run_entry.h"
#include "engine/exec/run_types.h"
#include "runner/commands.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

std::string not_in_this_build(std::string_view flag, std::string_view what) {
  return std::string(flag) + " is not available in this build: " + std::string(what) +
         " are not built yet";
}

// Flags whose work belongs to subsystems this build does not have refuse before anything is
// read, rather than running the pipeline without what they ask for.
std::optional<std::string> refuse_unbuilt_options(const RunOptions& o) {
  if (o.list_watermarks) return not_in_this_build("--list-watermarks", "saved watermarks");
  if (!o.set_watermarks.empty()) return not_in_this_build("--set-watermark", "saved watermarks");
  if (!o.set_snapshots.empty()) return not_in_this_build("--set-snapshot", "saved snapshots");
  if (!o.clear_watermarks.empty())
    return not_in_this_build("--clear-watermark", "saved watermarks");
  if (o.verify_manifest) return not_in_this_build("--verify-manifest", "provenance manifests");
  if (o.write_manifest) return not_in_this_build("--manifest", "provenance manifests");
  if (!o.bindings.empty() || !o.skip_nodes.empty() || o.parent_run_id)
    return std::string("retrying a run is not available in this build: run receipts are not built yet");
  return std::nullopt;
}

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

void print_summary(const RunResult& r) {
  std::printf("status   : %s\n", std::string(status_name(r.status)).c_str());
  std::printf("duration : %llu ms\n", static_cast<unsigned long long>(r.duration_ms));
  if (r.error) std::printf("error    : %s\n", r.error->c_str());
  if (r.incomplete) {
    std::string reason = r.incomplete_reason.value_or("stopped early");
    std::printf(
        "incomplete: %s - the rows produced are correct and are not all of them; nothing "
        "downstream ran\n",
        reason.c_str());
  }
  for (const auto& [id, node] : r.nodes) {
    std::string line = "  " + id;
    if (id.size() < 20) line.append(20 - id.size(), ' ');
    line += " " + std::string(status_name(node.status));
    if (node.rows) line += " (" + std::to_string(*node.rows) + " rows)";
    if (node.note && !blank(*node.note)) line += " - " + *node.note;
    std::printf("%s\n", line.c_str());
  }
}

std::string preview_cell(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  // A JSON writer has no text for these (it puts null); the table shows them as DuckDB does.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    double d = v.get<double>();
    return std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
  }
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void print_target_rows(const RunResult& r, const std::string& target) {
  for (const auto& p : r.preview) {
    if (p.node_id != target) continue;
    std::string out = "\n";
    for (std::size_t i = 0; i < p.columns.size(); ++i) out += (i ? "\t" : "") + p.columns[i];
    out += "\n";
    for (const auto& row : p.rows) {
      const Json& j = *row;
      for (std::size_t i = 0; i < p.columns.size(); ++i) {
        if (i) out += "\t";
        if (j.is_object()) {
          auto it = j.find(p.columns[i]);
          if (it != j.end()) out += preview_cell(*it);
        } else if (j.is_array() && i < j.size()) {
          out += preview_cell(j[i]);
        }
      }
      out += "\n";
    }
    std::fputs(out.c_str(), stdout);
    return;
  }
  if (r.status == RunStatus::Ok)
    std::printf("\n(no rows to show for %s: it produces no output relation)\n", target.c_str());
}

// The time limit of a partial run: raises the run's cancel flag when maxRunSeconds pass
// before the run ends. The whole-run entry arms its own.
class DeadlineWatchdog {
 public:
  DeadlineWatchdog(EngineContext& ctx, std::uint64_t seconds) : ctx_(ctx) {
    ctx_.deadline = std::make_shared<RunDeadline>();
    ctx_.deadline->seconds = seconds;
    thread_ = std::thread([this, seconds] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop_; })) {
        ctx_.deadline->fired = true;
        ctx_.cancel->store(true);
      }
    });
  }
  // Stops the watchdog; when it had fired, lowers the cancel flag again so that the
  // bookkeeping after the run is not treated as cancelled.
  ~DeadlineWatchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (ctx_.deadline->fired) ctx_.cancel->store(false);
  }

 private:
  EngineContext& ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

RunResult run_partial(EngineContext ctx, const PipelineDoc& doc, const std::string& target,
                      const std::string& run_name) {
  std::optional<DeadlineWatchdog> watchdog;
  if (doc.maxRunSeconds && *doc.maxRunSeconds > 0 && !ctx.deadline)
    watchdog.emplace(ctx, *doc.maxRunSeconds);
  RunResult result = execute_run_loop(ctx, doc, target, run_name, [](RunLogEvent) {});
  watchdog.reset();
  return result;
}

}  // namespace

std::expected<bool, std::string> run_pipeline_command(RunOptions o) {
  if (auto refusal = refuse_unbuilt_options(o)) return std::unexpected(*refusal);
  if (!o.pipeline) return std::unexpected(std::string("--pipeline is required"));

  RunRequest request;
  request.pipeline = *o.pipeline;
  request.workspace = o.workspace;
  request.duckdb = o.duckdb;
  request.log_dir = o.log_dir;
  request.name = o.name;
  request.target = o.target;
  request.params = o.params;
  request.param_source = o.param_source;
  request.retry = o.parent_run_id.has_value();
  request.merge_connections = [](const std::filesystem::path& workspace, PipelineDoc& doc) {
    return resolve_connection_refs(workspace, doc);
  };
  request.on_note = [](const std::string& note) { std::fprintf(stderr, "sorbel: %s\n", note.c_str()); };

  // From here on Ctrl-C and SIGTERM stop the run instead of the process: a vault command still
  // at work while the run is prepared is killed, and a started run kills and reaps DuckDB,
  // removes its run folder and ends "cancelled".
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (auto installed =
          install_stop_signals(stop, "sorbel-runner: stopping; interrupt again to end at once");
      !installed)
    std::fprintf(stderr,
                 "sorbel-runner: could not install a stop handler (%s); Ctrl-C will stop the "
                 "process immediately\n",
                 installed.error().c_str());
  request.cancel = stop.get();
  auto prepared = prepare_run(request);
  if (!prepared && stop->load()) {
    // A stop is not a usage error: it ends like a cancelled run.
    std::fprintf(stderr, "sorbel-runner: cancelled\n");
    return false;
  }
  if (!prepared) return std::unexpected(prepared.error().message());
  PreparedRun& run = *prepared;
  const PipelineDoc& doc = run.doc;
  const std::string& run_name = run.run_name;
  EngineContext& ctx = run.ctx;
  ctx.cancel = stop;

  std::fprintf(stderr, "sorbel-runner: %s (workspace %s)\n", run.pipeline.c_str(),
               run.workspace.c_str());
  std::printf("run id   : %s\n", run.run_id.c_str());
  std::fflush(stdout);

  // 22
  RunResult result = o.target ? run_partial(ctx, doc, *o.target, run_name)
                              : run_engine_pipeline(ctx, doc, run_name);

  // 25-26
  print_summary(result);
  if (o.target) print_target_rows(result, *o.target);

  // 27: SORBEL_MANIFEST asks for a manifest this build cannot write; the outcome stands.
  if (result.status == RunStatus::Ok && get_env_var("SORBEL_MANIFEST"))
    std::fprintf(stderr, "manifest : skipped (provenance manifests are not built yet)\n");
  std::fflush(stdout);
  return result.status == RunStatus::Ok;
}

}  // namespace sorbel
