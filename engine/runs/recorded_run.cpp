#include "engine/runs/recorded_run.h"

#include "engine/runs/run_lock_holder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/unix_clock.h"
#include "engine/base/utf8.h"
#include "engine/context/process_env.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/run_records/lock.h"
#include "engine/exec/loop/run_loop.h"
#include "engine/exec/run_status.h"
#include "engine/maintenance/interrupted_runs.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/records/provenance_manifest.h"
#include "engine/records/run_history.h"
#include "engine/records/run_recording.h"
#include "engine/sqltools/lineage.h"

namespace sorbel {

namespace {

// The time limit of a partial run: raises the run's cancel flag when maxRunSeconds pass
// before the run ends. The whole-run entry arms its own.
class PartialRunWatchdog {
 public:
  PartialRunWatchdog(EngineContext& ctx, std::uint64_t seconds) : ctx_(ctx) {
    ctx_.deadline = std::make_shared<RunDeadline>();
    ctx_.deadline->seconds = seconds;
    thread_ = std::thread([this, seconds] {
      std::unique_lock lock(mu_);
      if (seconds > RunDeadline::kLongestWaitSeconds) {
        cv_.wait(lock, [this] { return stop_; });
        return;
      }
      if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop_; })) {
        ctx_.deadline->fired = true;
        ctx_.cancel->store(true);
      }
    });
  }
  PartialRunWatchdog(const PartialRunWatchdog&) = delete;
  PartialRunWatchdog& operator=(const PartialRunWatchdog&) = delete;
  // Stops the watchdog; when it had fired, lowers the cancel flag again so that the
  // bookkeeping after the run is not treated as cancelled.
  ~PartialRunWatchdog() {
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

RunResult run_to_target(EngineContext ctx, const PipelineDoc& doc, const std::string& target,
                        const std::string& run_name, std::optional<RunStart> early_start,
                        const EventCallback& on_event) {
  std::optional<PartialRunWatchdog> watchdog;
  if (doc.maxRunSeconds && *doc.maxRunSeconds > 0 && !ctx.deadline)
    watchdog.emplace(ctx, *doc.maxRunSeconds);
  // What message sources took off their queues is acknowledged only after a run that succeeded.
  auto end_actions = std::make_shared<Locked<std::vector<RunEndAction>>>();
  ctx.run_end_actions = end_actions;
  RunResult result =
      execute_run_loop(ctx, doc, target, run_name, on_event ? on_event : [](RunLogEvent) {},
                       std::move(early_start));
  watchdog.reset();
  finish_run_end_actions(*end_actions, result.status == RunStatus::Ok);
  return result;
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

Result<void> check_run_target(const PipelineDoc& doc, const std::filesystem::path& pipeline,
                              const std::string& target) {
  std::vector<std::string> ids;
  for (const PipelineNode& node : doc.nodes) {
    if (node.id == target) return {};
    ids.push_back(node.id);
  }
  constexpr std::size_t kShownIds = 20;
  std::string shown = fmt::format("{}", fmt::join(ids.begin(), ids.begin() + std::min(ids.size(), kShownIds), ", "));
  if (ids.size() > kShownIds) shown += fmt::format(" and {} more", ids.size() - kShownIds);
  return config_error(fmt::format("--target {}: {} has no node with that id{}", target,
                                  utf8_lossy(pipeline.string()),
                                  ids.empty() ? std::string() : fmt::format(" (its nodes: {})", shown)));
}

Result<RecordedRun> run_recorded_pipeline(const RecordedRunRequest& request,
                                          const RecordedRunEvents& events) {
  RunRequest run_request = request.run;
  run_request.retry = request.parent_run_id.has_value();
  run_request.cancel = request.cancel.get();
  auto prepared = prepare_run(run_request);
  // A stop is not a failure to start: it ends like a cancelled run, whatever it interrupted.
  if (!prepared && request.cancel && request.cancel->load()) return cancelled_error();
  if (!prepared) return std::unexpected(std::move(prepared).error());
  PreparedRun& run = *prepared;
  EngineContext& ctx = run.ctx;
  if (request.cancel) ctx.cancel = request.cancel;
  // A target the pipeline does not have is a mistake in the request, not a run that failed:
  // refused before anything is locked or recorded.
  if (request.run.target) TRY(check_run_target(run.doc, run.pipeline, *request.run.target));

  // The run name names the history, the run log folder and the lock: one that cannot name a
  // file there is refused before anything is locked or recorded.
  TRY(check_run_history_name(run.run_name));
  // At most one run of this pipeline in this workspace at a time, held as long as the caller
  // keeps the result.
  TRY_ASSIGN(StoreLock lock, acquire_pipeline_run_lock(run.workspace, run.run_name));
  // DuckDB starts on the run's database now and loads while the interrupted runs are swept and
  // the receipt is written; a folder that cannot be made here is tried again by the run, which
  // reports it.
  std::optional<RunStart> early_start;
  if (auto begun = RunStart::begin(ctx, run.doc, request.run.target)) early_start.emplace(std::move(*begun));
  if (events.on_locked) events.on_locked(run);
  (void)reconcile_interrupted_runs(run.workspace);
  if (events.on_run_id) events.on_run_id(run.run_id);

  const std::string trigger_word =
      request.run.trigger ? *request.run.trigger : request.parent_run_id ? "retry" : "manual";
  // A console shows this run while it runs, whoever started it, and can ask it to stop.
  if (!ctx.cancel) ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  RunLockPresence presence =
      RunLockPresence::announce(lock, run.workspace, run.run_name, run.run_id, trigger_word, ctx.cancel);

  const std::string& trigger = trigger_word;
  // Written once, whole: the pool and the components are known before the run starts.
  ReceiptStart known;
  known.resourcePool = pool_name_or_default(load_resource_pools(run.workspace), run.doc.resourcePool);
  known.components = collect_component_uses(run.workspace, run.doc.nodes);
  RunReceipt receipt =
      start_run_record(run.workspace, run.run_id, trigger, run.run_name, run.pipeline.string(),
                       run.pipeline_hash, request.parent_run_id, std::move(known));

  ctx.reused_outputs = request.reused_outputs;
  ctx.skipped_relations = request.skipped_nodes;
  const std::optional<std::string>& target = run_request.target;
  RunResult result =
      target ? run_to_target(ctx, run.doc, *target, run.run_name, std::move(early_start), events.on_event)
             : run_engine_pipeline(ctx, run.doc, run.run_name, std::move(early_start), events.on_event);

  receipt.parameters = run.params.parameters;
  receipt.parameterSources = run.params.parameterSources;
  for (const ArtifactRef& a : result.artifacts) receipt.artifacts.push_back(produced_artifact(a));
  if (ctx.node_outputs) {
    std::lock_guard guard(ctx.node_outputs->mu);
    receipt.outputs = ctx.node_outputs->value;
  }
  const bool recorded = record_finished_run(run.workspace, run.run_name, std::move(receipt),
                                            result,
                                            target ? "partial" : request.run.trigger.value_or("manual"));
  return RecordedRun{std::move(run), std::move(result), recorded, std::move(lock)};
}

Result<RunResult> run_bare_pipeline(const RunRequest& request,
                                    std::shared_ptr<std::atomic<bool>> cancel,
                                    const EventCallback& on_event) {
  RunRequest bare = request;
  bare.bare = true;
  bare.cancel = cancel.get();
  auto prepared = prepare_run(bare);
  if (!prepared && cancel && cancel->load()) return cancelled_error();
  if (!prepared) return std::unexpected(std::move(prepared).error());
  PreparedRun& run = *prepared;
  if (cancel) run.ctx.cancel = std::move(cancel);
  return run_engine_pipeline_with_events(run.ctx, run.doc, request.target, run.run_name, on_event);
}

bool run_manifest_wanted(bool asked) { return asked || get_env_var("SORBEL_MANIFEST").has_value(); }

std::expected<std::filesystem::path, std::string> write_recorded_run_manifest(
    const RecordedRun& recorded) {
  const PreparedRun& run = recorded.prepared;
  const RunResult& result = recorded.result;
  ManifestRequest m;
  m.workspace = run.workspace;
  m.pipeline_name = run.run_name;
  m.doc = &run.doc;
  m.status = "ok";
  m.duration_ms = result.duration_ms;
  m.at_epoch_ms = unix_time_ms();
  // Lineage that cannot be derived leaves the manifest without it, never without a manifest.
  if (auto lineage = column_lineage(run.ctx, run.doc)) m.lineage = std::move(*lineage);
  m.nodes = result.nodes;
  m.artifacts = result.artifacts;
  m.artifacts_truncated = result.artifacts_truncated;
  // Relative source paths are read from the current folder, as DuckDB read them.
  m.inputs = collect_manifest_inputs(run.doc, ".");
  return write_provenance_manifest(m);
}

}  // namespace sorbel
