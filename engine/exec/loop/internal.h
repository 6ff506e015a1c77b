#pragma once
// What the parts of the staged run loop share: the event path, the run-wide values prepared
// before the walk, the run's records, and the arms the walk calls inside an attempt.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_records/log.h"
#include "engine/exec/loop/run_loop.h"
#include "engine/exec/run_types.h"
#include "engine/exec/loop/stage_prewarm.h"
#include "engine/plan/plan_stage.h"
#include "engine/exec/loop/native.h"
#include "engine/state/pending_batch.h"
#include "engine/state/state_piece.h"

namespace sorbel {

// Sends every event to the run log (once it is open) and then to the caller's callback, on the
// run's thread. Each stage ends once. The end of a view whose rows its readers compute
// (hold_view_ends), and the "ok" end of a sink without its count, wait until the run settles
// them (release_held), to carry the final status and rows of their records: a view no stage
// read is not said to be "ok", and a count learnt afterwards is in the one end. A later end of
// a waiting stage takes its place (a failure) or gives it its rows; a further "ok" end of a
// stage that has ended is not sent.
class LoopEvents {
 public:
  explicit LoopEvents(const EventCallback& callback) : callback_(callback) {}
  void open_log(RunLog log) { log_.emplace(std::move(log)); }
  // The views whose ends wait, with the nodes that read each (view_readers).
  void hold_view_ends(std::map<std::string, std::set<std::string>> readers) { readers_ = std::move(readers); }
  void emit(RunLogEvent event);
  // Sends the ends still held, each with the status, rows and duration of its record in
  // `records` (as it was held when it has none).
  void release_held(const std::map<std::string, NodeRunStatus>& records);
  // Into the run log only, for events the callback has already had.
  void write_to_log(const std::vector<LogMessage>& messages) {
    if (!log_) return;
    for (const auto& m : messages) log_->write(m);
  }
  EventCallback as_callback() {
    return [this](RunLogEvent e) { emit(std::move(e)); };
  }

 private:
  void pass(RunLogEvent event) {
    if (log_) log_->write(event);
    if (callback_) callback_(std::move(event));
  }

  const EventCallback& callback_;
  std::optional<RunLogWriter> log_;
  std::map<std::string, std::set<std::string>> readers_;
  std::map<std::string, StageFinished> held_;
  std::set<std::string> ended_;  // the stages whose end has been sent
};

// An Oracle source that writes its single Parquet sink's file itself.
struct OracleHandoffEntry {
  std::string sink_node;
  std::string path;
  std::optional<std::string> compression;
};

// Run-wide values made once by the preparation and read by every stage.
struct LoopSetup {
  LoopSetup(const EngineContext& run_ctx, std::string run_database)
      : ctx(run_ctx), database(std::move(run_database)) {}

  const EngineContext& ctx;
  std::string database;
  // The run's private folder (RunFolder), which holds `database`; empty when the run has none.
  std::filesystem::path private_folder;
  std::string secrets_sql;
  bool ignore_errors = false;
  bool has_setvar = false;  // some stage of the plan is a ctl.setvar
  std::vector<std::pair<std::string, std::string>> masks;
  std::set<std::string> readback_counted;
  std::optional<std::string> pipeline_name;
  // The run saves its marks when it succeeds (a whole run, state commits not turned off).
  bool commits_state = false;
  std::map<std::string, OracleHandoffEntry> handoff;  // by Oracle source node id
  StagePrewarms* prewarms = nullptr;                    // the run's background prewarms, if any
  // Node id -> the nodes its incoming edges come from.
  std::map<std::string, std::vector<std::string>> sources_of;
  // Node id -> the memory limit its statements run under (statement_memory_limits), for the
  // stages that have one.
  std::map<std::string, std::uint32_t> memory_limits;
  // A publish group of native stages commits every member's rows in its last stage: that stage's
  // node id -> the group's node ids in plan order (itself last). A member's "ok" end waits for the
  // commit, and a failed commit is no member's success.
  std::map<std::string, std::vector<std::string>> publish_commits;
  // The run's rows keep the order they are read in (run_keeps_insertion_order).
  bool keep_insertion_order = false;

  std::optional<std::uint32_t> memory_limit_of(const PlanStage& stage) const {
    auto it = memory_limits.find(stage.node_id);
    return it == memory_limits.end() ? std::nullopt : std::optional(it->second);
  }
};

// Why a step failed when the run's private folder has gone from under it (someone cleaned the
// temporary folder while the run ran): "the run's private folder {folder} was removed while the
// run ran, so the step could not go on ({message})". Nothing while the folder is there (or the
// run has none): `message` then stands as it is. Every failure the run records of a step,
// walked or in the whole-run script, passes through it.
std::optional<std::string> private_folder_gone_message(const LoopSetup& setup, std::string_view message);

// A view-only stage the walk did not run on its own: the native stage after it defines the view
// in the DuckDB call that reads it (dispatch_fold.h).
struct FoldedView {
  std::size_t index = 0;  // the view's stage in the plan
  std::string reader;     // the node id of the stage that defines and reads it
  // What the reader's call runs first: the view's session settings, then its view as a temporary
  // one (only that call reads it, and the run database is left as it was), ending in a statement
  // separator.
  std::string script;
  // The view's own script, as its stage would have run it without the completion marker: what
  // defines it on its own once its reader failed.
  std::string own_script;
  std::chrono::steady_clock::time_point started;
};

// The run's records, touched only on the run's thread.
struct LoopState {
  std::map<std::string, NodeRunStatus> records;
  std::map<std::string, std::string> cache_keys;
  std::vector<NodePreview> previews;
  std::vector<ArtifactRef> artifacts;
  PendingState pending;
  // The state files of nodes already told that another pipeline keeps state of their id.
  std::set<std::filesystem::path> state_warned;
  // The batch the run recorded before its first sink wrote (engine/state/pending_batch.h), its
  // record's path, and what the sinks write of it into their ledgers.
  std::optional<PendingBatch> pending_batch;
  std::optional<std::filesystem::path> pending_batch_record;
  std::optional<SinkBatch> sink_batch;
  // This run's hold on the record's path among the runs of the process; released when it goes.
  std::shared_ptr<void> batch_hold;
  // What the start of the run found of a batch an earlier run left pending, by sink node.
  std::map<std::string, std::string> batch_notes;
  std::optional<std::string> run_error;
  std::optional<std::string> incomplete_reason;
  std::optional<std::string> fallback;  // installed by a successful ctl.try
  std::set<std::string> written_sinks;
  // Stages that passed no rows on and created no relation, each with the stage whose empty
  // batch it was (itself, or the source upstream).
  std::map<std::string, std::string> without_rows;
  bool cancelled = false;
  // What the stop left of a stopped stage's work, by node, when its executor said so.
  std::map<std::string, std::string> stop_notes;
  // The node a failed stage's executor named as the one whose input or table failed its write
  // (NativeCall::failed_node), by the failed stage.
  std::map<std::string, std::string> failed_nodes;
  // What the write of a stage's target found and put back of a stopped run before it wrote
  // (PartialFile::recovery_notes), by node, for the stage's record.
  std::map<std::string, std::vector<std::string>> recovery_notes;
  // The DESCRIBE rows of relations a later native stage reads the columns of, by relation,
  // taken by the DuckDB call that made each (NativeCall::input_columns).
  std::map<std::string, std::vector<JsonValue>> input_columns;
  // The CSV formats guessed by the stages run so far, as the statements that set them in a later
  // session (NativeCall::guessed_reads), which every later script of the run begins with.
  std::string guessed_reads;
  // The view folded into the stage after it, until that stage has run.
  std::optional<FoldedView> folded_view;

  void offer_error(std::string text) {
    if (!run_error) run_error = std::move(text);
  }
};

// The run from a compiled plan on (run_loop.cpp): run log, run database, session layout, walk,
// state commit and result. `plan` is the prepared plan of `doc` (saved outputs and the stage
// filter already applied); `start` is when the run began; `run_start` holds the run's folder
// made before the plan (or why it could not be made, which fails the run once its log is open),
// with DuckDB perhaps waiting on its database; `early_warnings` were raised before the run log
// existed (already sent to `on_event`) and are written to the log first. Never fails with an
// error value.
RunResult run_compiled_plan(const EngineContext& ctx, const PipelineDoc& doc, RunPlan plan,
                            const std::optional<std::string>& target_node,
                            const std::optional<std::string>& pipeline_name,
                            const EventCallback& on_event, std::chrono::steady_clock::time_point start,
                            Result<RunStart> run_start,
                            const std::vector<LogMessage>& early_warnings = {});

// ----- control steps (control.cpp) -----

// The control work of a ctl.* stage, run at the start of every attempt before the output cache
// and the stage's SQL. Nothing for other stages. A failing step is Query with the step's text;
// when the run's cancel flag is set by then, the failure is Cancelled instead, so that the run
// ends "cancelled" rather than retrying or reporting the interrupted child as an error.
Result<void> run_control_arm(const LoopSetup& setup, const PlanStage& stage, LoopState& state,
                             LoopEvents& events);

// The variables a ctl.setvar stage left in the run database; empty when the plan has none.
std::map<std::string, std::string> base_variable_set(const EngineContext& ctx,
                                                     const std::string& database, bool has_setvar);

// ----- pending batches (batch_resolution.cpp) -----

// Before the run reads any mark: the batch an earlier run of the pipeline left pending is
// resolved. With every sink of it keeping a batch ledger and each saying the batch landed, its
// marks are promoted (so its rows are not delivered again); otherwise its marks are dropped and
// the rows go again, each sink's note saying what was found (state.batch_notes). A record another
// run of this process holds is left alone. Error: the record cannot be read, or a sink cannot be
// asked.
Result<void> resolve_pending_batch(const LoopSetup& setup, const RunPlan& plan, LoopState& state);

// Before the sink `sink` writes, when the run has marks to save and has recorded no batch yet:
// records the batch (record_pending_batch). Error (on the sink): the record could not be written,
// and nothing was.
std::optional<EngineError> record_batch_before_sink(const LoopSetup& setup, const RunPlan& plan,
                                                    const PlanStage& sink, LoopState& state);

// The end of a run that succeeded: the recorded batch promoted, and the marks pushed after it
// written. Returns the failures, as commit_pending_state does.
std::vector<std::string> commit_run_state(LoopState& state);

// The end of a run that did not succeed: the recorded batch's marks are dropped, unless a sink of
// the batch keeps its batches, when the record stays for the next run to resolve.
void drop_run_batch(LoopState& state);

// Appends each sink's note of the resolved batch to its record.
void attach_batch_notes(LoopState& state);

// ----- native stages (dispatch.cpp) -----

// Runs a stage whose kind is neither absent nor a control kind: the executor of its kind from
// the fixed table with the arguments of its pattern, or one of the arms with run-loop work
// (src.oracle, xf.dbt, src.runevents, ext.*). Unknown kinds and executors this build lacks
// answer Unsupported naming the component.
Result<std::string> run_native_stage(const LoopSetup& setup, const PlanStage& stage,
                                     LoopState& state);

// Asks the sink of `stage`, through its kind's ledger, whether the batch `batch` was committed.
Result<std::optional<bool>> ask_batch_landed(const LoopSetup& setup, const PlanStage& stage, LoopState& state,
                              const BatchLedger& ledger, const SinkBatch& batch);

// The hand-off table: Oracle sources that feed exactly one plain local Parquet sink.
std::map<std::string, OracleHandoffEntry> build_oracle_handoff(const std::vector<PlanStage>& stages);

// The record of a stage that failed: "error", its kind and component, how long it ran, the
// message, the message's error category and the stage's SQL as it may be shown (masked).
NodeRunStatus failed_stage_status(const PlanStage& stage, std::uint64_t duration_ms,
                                  std::string message, std::string shown_sql);

}  // namespace sorbel
