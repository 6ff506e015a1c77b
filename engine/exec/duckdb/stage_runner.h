#pragma once
// Runs a whole plan of SQL stages as one DuckDB script in one DuckDB process, following its
// progress through the marker files the script writes, and the outcome rules every way of
// running a plan shares (quality-check notes, row-count notes, "unchanged", artifact cap).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/internal.h"
#include "engine/exec/run_types.h"
#include "engine/exec/duckdb/stage_previews.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// (secret value, text shown in its place), longest secret first.
using StageSecretMasks = std::vector<std::pair<std::string, std::string>>;

// A quality check whose rejected rows leave the main flow.
struct QualityRoute {
  std::string label;
  std::string input;            // the relation feeding the check's main input
  bool reject_connected = false;  // an edge leaves the check from "reject" or "filter"
};

// What the run reports beyond the stages: node id -> label of nodes with "logRowCount": true,
// and node id -> route of the quality checks that drop rejected rows. Both ordered by node id.
struct NoteMaps {
  std::map<std::string, std::string> row_count;
  std::map<std::string, QualityRoute> quality;
};

// The note maps of a pipeline. A check enters the quality map when it is one of qa.notnull,
// qa.schemavalidate, qa.range, qa.regex, qa.unique, qa.outlier, qa.refintegrity, its "onFail" is
// absent, blank or "reject" (any case), and it has a main-to-main input edge (the first one
// names its input). "logRowCount" counts only as the JSON value true.
NoteMaps build_note_maps(const PipelineDoc& doc);

// Counts the rows of a SELECT in the run's database; none when it cannot.
using WarnedRowCounter = std::function<std::optional<std::uint64_t>(const std::string& select_sql)>;

// Writes quality-check notes into the statuses (after an existing note, "; " between) and
// sends the Log events: a "warn" for rows dropped with nothing on the reject port, a "warn" for
// rows a check set to warn kept although they failed it (its stage's warn_count_sql, counted with
// `count_warned` when one is given), an "info" "{label}: {n} rows" for every counted row-count
// node. Stages are visited in plan order.
void emit_run_notes(const std::vector<PlanStage>& stages,
                    std::map<std::string, NodeRunStatus>& statuses, const NoteMaps& notes,
                    const EventCallback& on_event, const WarnedRowCounter& count_warned = {});

// The counter emit_run_notes uses in a run: a count(*) of the SELECT in the run's database,
// by one DuckDB call.
WarnedRowCounter warned_row_counter(const EngineContext& ctx, const std::string& database);

// True when some status is "unchanged" and no sink status has rows above 0.
bool run_is_unchanged(const std::map<std::string, NodeRunStatus>& statuses);

// Keeps the first 1000 artifacts; returns true when some were dropped.
bool cap_artifacts(std::vector<ArtifactRef>& artifacts);

// How a stage is named in the errors a run reports: "{label} ({id})", or the id alone when the
// label is blank or the id itself.
std::string stage_reference(const PlanStage& stage);

// Why a run ended before every stage of its plan had finished.
enum class RunCutShort { Failed, Budget, Cancelled, TimedOut };

// Why the run ended early, by what the run saw: its time limit fired, it was stopped, a stage
// stopped at its budget, or a stage failed (checked in that order); nullopt for a run that
// was not cut short.
std::optional<RunCutShort> run_cut_short(const EngineContext& ctx, bool cancelled, bool budget,
                                         bool failed);

// The record of the stage that was running when the run was stopped: "stopped", with the
// stage's kind, component and duration, and a note saying what stopped it (`why` is Cancelled
// or TimedOut; the time limit's seconds come from `ctx`) and what that left: `left` when the
// stage's own work said so (an executor whose write is applied whole or not at all: "nothing was
// stored at ..."), else, for a stage that writes its local target through a partial file or
// folder (PlanStage::local_target), "nothing was written to {target}: ...", else "what it wrote
// may be partial".
NodeRunStatus stopped_stage_status(const EngineContext& ctx, const PlanStage& stage,
                                   std::uint64_t duration_ms, RunCutShort why,
                                   std::string_view left = {});

// The finish event of a stage that a stop cut short after `duration_ms`.
StageFinished stopped_stage_finished(const PlanStage& stage, std::uint64_t duration_ms);

// The record of a stage whose work succeeded: status ok, its kind and component, `rows` (none
// when the run could not know them) and its duration.
NodeRunStatus finished_stage_status(const PlanStage& stage, std::optional<std::uint64_t> rows,
                                    std::uint64_t duration_ms);

// Gives each stage of `stages` that has no record a "skipped" one whose note says why the run
// never reached it, so that every node of the plan shows in the run's result.
void record_unrun_stages(const EngineContext& ctx, const std::vector<PlanStage>& stages,
                         std::map<std::string, NodeRunStatus>& records, RunCutShort why);


// How a whole-run script reports: when the run began (the run's duration counts from it), how
// its previews are masked, which notes it adds, and where its events go.
struct ScriptRunReporting {
  std::chrono::steady_clock::time_point run_start;
  MaskPlan mask_plan;
  NoteMaps notes;
  EventCallback on_event;
  // Called once the records are final and before the run's notes and RunFinished, with why the
  // run was cut short (none when it was not): settles the views no stage read and sends the
  // ends still held.
  std::function<void(std::map<std::string, NodeRunStatus>&, std::optional<RunCutShort>)> settle;
};

// Runs `stages` (SQL stages in plan order) as one script on one DuckDB process started with
// -bail against `setup.database`, and returns the run's result; never an error value.
//
// From the setup: `database` must lie in the run's private folder: the marker folder is created
// beside it (mode 0700) and removed, with everything in it, on every way out. `secrets_sql` goes
// at the very top of the script; `masks` hide secret values in DuckDB's diagnostics and in the
// SQL reported with a failure; `ignore_errors` adds COUNT(COLUMNS(*)) to every count, so that the
// failing casts of lenient nodes surface at the stage that holds them. Previews are taken when
// setup.ctx.capture_previews is set and masked with `reporting.mask_plan`.
//
// Events go to `reporting.on_event` on the calling thread, in order: StageStarted /
// StageFinished per stage (plus a back-filled StageFinished for a sink's uncounted input),
// StageFinished "error" for the stage DuckDB failed at, Cancelled, the notes' Log events,
// RunFinished. No event is sent when the run fails before DuckDB starts. The cancel flag is
// polled every 20 ms; a cancelled run's process group is killed and the process reaped before
// the call returns. Blocks until then. Thread-safe: concurrent calls use separate marker folders.
//
// Local files stages write (PlanStage::local_target) go into partial files created beside
// their targets before DuckDB starts; a partial file replaces its target once its stage's count
// file shows the stage finished, and is removed otherwise, whatever the way out.
RunResult run_duckdb_stage(const LoopSetup& setup, const std::vector<PlanStage>& stages,
                           const ScriptRunReporting& reporting);

}  // namespace sorbel
