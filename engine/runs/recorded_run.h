#pragma once
// The recorded headless run: one pipeline file taken to a finished run under the pipeline's run
// lock, with the sweep of runs whose process died, the run receipt written before and after,
// the history entry, the metrics file and, on request, the signed provenance manifest. The
// runner's default command, the follow loop, and the console and MCP server's "run" go through
// here, so a run leaves the same records whoever started it.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/loop/prepare_run.h"
#include "engine/exec/run_types.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"

namespace sorbel {

// What one recorded run is asked to do.
struct RecordedRunRequest {
  // The pipeline, workspace, names, parameters and hooks, as prepare_run takes them. `retry`
  // and `cancel` are set from the fields below; `trigger`, when given, is also the receipt's
  // trigger and the history's for a whole run.
  RunRequest run;
  // A retry of this run: the run id says "retry", the receipt's trigger is "retry" and names it
  // as the parent. Absent: a manual run.
  std::optional<std::string> parent_run_id;
  // Relations read from an earlier run's verified outputs instead of being derived again, and
  // nodes left out because nothing the run must produce depends on them (a retry's plan).
  std::map<std::string, std::string> reused_outputs;
  std::set<std::string> skipped_nodes;
  // The stop flag (may be null): raised while the run is prepared, it ends the request as
  // Cancelled; raised during the run, the run ends "cancelled" and is recorded so.
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Moments a front end reports while the run goes on. Either may be empty.
struct RecordedRunEvents {
  // The run holds its lock; the sweep of interrupted runs comes next.
  std::function<void(const PreparedRun&)> on_locked;
  // The sweep is done and the run id fixed; its receipt is written next and the run starts.
  std::function<void(const std::string& run_id)> on_run_id;
  // Each event of the run, on the run's thread, after the run log has it (a front end that
  // reports the run's progress as it goes).
  EventCallback on_event;
};

// A finished recorded run. Holding it holds the pipeline's run lock: drop it once everything
// that belongs to the run (printing, the manifest) is done.
struct RecordedRun {
  PreparedRun prepared;
  RunResult result;
  bool recorded = false;  // the history holds the run (else a warning said what was lost)
  StoreLock lock;
};

// Prepares, locks, records and runs the pipeline; blocks until the run has ended and its
// records are written. A run that starts always returns its RunResult, whatever its status.
// Errors, nothing run and no receipt written: Cancelled when the stop flag was raised while
// the run was prepared; prepare_run's errors; check_run_history_name's refusal of the run name
// (before anything is locked); acquire_pipeline_run_lock's refusal when the pipeline already
// runs in the workspace; check_run_target's refusal of a target the pipeline lacks. The sweep
// of interrupted runs and a failed history append write their notes to standard error.
Result<RecordedRun> run_recorded_pipeline(const RecordedRunRequest& request,
                                          const RecordedRunEvents& events);

// A run of the document alone (RunRequest::bare): prepared, run to its end or to its target,
// and nothing recorded. No lock is taken and no receipt or history written, since there is no
// workspace to hold them. A run that starts always returns its RunResult; a target the
// document lacks is the run's "Target node '{}' not found". `cancel` (may be null) is the stop
// flag, as RecordedRunRequest::cancel; `on_event` as RecordedRunEvents::on_event. Errors: prepare_run's; Cancelled when the flag was raised
// while the run was prepared.
Result<RunResult> run_bare_pipeline(const RunRequest& request,
                                    std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                                    const EventCallback& on_event = {});

// Whether `target` is the id of a node of `doc`. Error (Config): "--target {target}: {pipeline}
// has no node with that id (its nodes: ...)", naming at most 20 of them.
Result<void> check_run_target(const PipelineDoc& doc, const std::filesystem::path& pipeline,
                              const std::string& target);

// Whether a successful run writes a provenance manifest: when asked, or when SORBEL_MANIFEST is
// set to any value, even an empty one or "0".
bool run_manifest_wanted(bool asked);

// Writes the signed manifest of a finished run whose status is ok (what it read, from the
// current folder as DuckDB read it; its nodes and artifacts; its column lineage when that can
// be derived) and returns its path. Errors: write_provenance_manifest's texts.
std::expected<std::filesystem::path, std::string> write_recorded_run_manifest(
    const RecordedRun& run);

}  // namespace sorbel
