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
#include "engine/exec/run_lock.h"
#include "engine/exec/run_types.h"
#include "engine/doc/doc_writer.h"
#include "engine/maintenance/interrupted_runs.h"
#include "engine/records/provenance_manifest.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"
#include "engine/sqltools/lineage.h"
#include "runner/commands.h"
#include "runner/run_state_edits.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

void print_summary(const RunResult& r, bool recorded) {
  std::printf("status   : %s\n", std::string(status_name(r.status)).c_str());
  if (!recorded) std::printf("recorded : no - see the message above; the run itself is not repeated\n");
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

// "manifest : valid" or "manifest : INVALID"; a file that is no manifest is an error.
std::expected<bool, std::string> verify_manifest_command(const std::filesystem::path& file) {
  TRY_ASSIGN(bool valid, verify_provenance_manifest(file));
  std::printf("manifest : %s\n", valid ? "valid" : "INVALID");
  std::fflush(stdout);
  return valid;
}

std::uint64_t now_epoch_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A signed provenance manifest of a successful run; its path on standard output, or why it
// was skipped on standard error (the run's outcome stands either way).
void write_run_manifest(const PreparedRun& run, const RunResult& result) {
  ManifestRequest m;
  m.workspace = run.workspace;
  m.pipeline_name = run.run_name;
  m.doc = &run.doc;
  m.status = "ok";
  m.duration_ms = result.duration_ms;
  m.at_epoch_ms = now_epoch_ms();
  // Lineage that cannot be derived leaves the manifest without it, never without a manifest.
  if (auto lineage = column_lineage(run.ctx, run.doc)) m.lineage = std::move(*lineage);
  m.nodes = result.nodes;
  m.artifacts = result.artifacts;
  m.artifacts_truncated = result.artifacts_truncated;
  // Relative source paths are read from the current folder, as DuckDB read them.
  m.inputs = collect_manifest_inputs(run.doc, ".");
  auto written = write_provenance_manifest(m);
  if (written) {
    std::printf("manifest : %s\n", written->c_str());
  } else {
    std::fprintf(stderr, "manifest : skipped (%s)\n", written.error().c_str());
  }
}

ProducedArtifact produced_artifact(const ArtifactRef& a) {
  ProducedArtifact p;
  p.nodeId = a.node;
  p.uri = a.uri;
  p.hash = a.sha256;
  p.mediaType = a.mediaType;
  if (!a.role.empty()) p.role = a.role;
  p.bytes = a.sizeBytes;
  return p;
}

}  // namespace

std::expected<bool, std::string> run_pipeline_command(RunOptions o) {
  if (wants_state_edits(o)) {
    if (auto edited = run_state_edits(o); !edited) return std::unexpected(edited.error());
    return true;
  }
  if (o.verify_manifest) return verify_manifest_command(*o.verify_manifest);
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

  // The run name names the history, the run log folder and the lock: one that cannot name a
  // file there is refused before anything is locked or recorded.
  if (auto named = check_run_history_name(run_name); !named)
    return std::unexpected(named.error().message());
  // At most one run of this pipeline in this workspace at a time, held until the command ends.
  auto lock = acquire_pipeline_run_lock(run.workspace, run_name);
  if (!lock) return std::unexpected(lock.error().message());

  std::fprintf(stderr, "sorbel-runner: %s (workspace %s)\n", run.pipeline.c_str(),
               run.workspace.c_str());
  (void)reconcile_interrupted_runs(run.workspace);
  std::printf("run id   : %s\n", run.run_id.c_str());
  std::fflush(stdout);

  const std::string trigger = o.parent_run_id ? "retry" : "manual";
  RunReceipt receipt = start_run_record(run.workspace, run.run_id, trigger, run_name,
                                        run.pipeline.string(), run.pipeline_hash, o.parent_run_id);
  receipt.resourcePool = pool_name_or_default(load_resource_pools(run.workspace), doc.resourcePool);
  receipt.components = collect_component_uses(run.workspace, serialize_pipeline_doc(doc));
  (void)write_run_receipt(run.workspace, receipt);

  // A retry reads these nodes' verified outputs instead of deriving them again, and leaves out
  // the nodes nothing it must produce depends on.
  ctx.reused_outputs = o.bindings;
  ctx.skipped_relations = o.skip_nodes;
  RunResult result = o.target ? run_partial(ctx, doc, *o.target, run_name)
                              : run_engine_pipeline(ctx, doc, run_name);

  receipt.parameters = run.params.parameters;
  receipt.parameterSources = run.params.parameterSources;
  for (const ArtifactRef& a : result.artifacts) receipt.artifacts.push_back(produced_artifact(a));
  if (ctx.node_outputs) {
    std::lock_guard guard(ctx.node_outputs->mu);
    receipt.outputs = ctx.node_outputs->value;
  }
  finish_run_record(run.workspace, std::move(receipt), std::string(status_name(result.status)),
                    collect_receipt_nodes(result));

  RunRecord record = build_run_record(run.workspace, run_name, result, o.target ? "partial" : "manual");
  record.run_id = run.run_id;
  const bool recorded = record_run_history_or_warn(run.workspace, run_name, record);

  print_summary(result, recorded);
  if (o.target) print_target_rows(result, *o.target);

  // SORBEL_MANIFEST asks for a manifest with any value, even empty or "0".
  if (result.status == RunStatus::Ok && (o.write_manifest || get_env_var("SORBEL_MANIFEST")))
    write_run_manifest(run, result);
  std::fflush(stdout);
  return result.status == RunStatus::Ok;
}

}  // namespace sorbel
