#pragma once
// Small pieces the run loop calls while it walks a plan: the engine's event callback, the
// shared-session gate, failed-node rows (the src.runevents source) and return files.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/run_types.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

class RunLog;

// The engine's own callback: every event goes to `log` when it is open (null: dropped).
void engine_event_callback(const RunLog* log, RunLogEvent event);
// engine_event_callback bound to `log` (which must outlive the callback).
EventCallback make_engine_event_callback(const RunLog* log);

// Whether a stage may run inside the one DuckDB session of a whole-plan script.
bool stage_fits_shared_session(const PlanStage& stage);

// One row per node whose status is "error", ascending node id: node_id, kind, status, message,
// category, duration_ms (empty texts and 0 for absent values).
std::vector<JsonValue> node_report_json(const std::map<std::string, NodeRunStatus>& statuses);

// The SORBEL_RETURN paths of the plan's sub-pipeline steps, in plan order.
std::vector<std::filesystem::path> return_file_paths(const std::vector<PlanStage>& stages);

// Whether `path` is a return file this process names for a step that returns rows: a
// "sorbel-return-*.parquet" name directly inside the system's temporary folder, which the run
// moves into its private folder (place_return_files). A node can also
// hand its child a SORBEL_RETURN variable of its own, which may name any file of the user's;
// only files of this form are deleted when a run ends.
bool is_engine_return_file(const std::filesystem::path& path);

// The return files the run loop deletes when the run ends: return_file_paths of `stages`,
// keeping only engine return files.
std::vector<std::filesystem::path> run_return_files(const std::vector<PlanStage>& stages);

// Moves the engine return files of `stages` (is_engine_return_file) into `folder`, the run's
// private folder: each gets a file created there exclusively, under the name the compiler chose,
// and the stage's SQL and SORBEL_RETURN entry are rewritten to it. Nothing is ever written under
// the compiler's name in the shared temporary folder. Answers the new paths, the only files the
// run deletes; a SORBEL_RETURN a node names itself is left as it is.
Result<std::vector<std::filesystem::path>> place_return_files(std::vector<PlanStage>& stages,
                                                              const std::filesystem::path& folder);

// The declared columns of src.runevents.
std::vector<Column> runevents_columns();

}  // namespace sorbel
