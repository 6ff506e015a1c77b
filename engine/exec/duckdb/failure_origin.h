#pragma once
// Which node a failed stage's error belongs to. Views are only evaluated when a later stage
// reads them, so a check that raises, a cast that fails or a geometry that does not parse shows
// up as the failure of whatever stage first reads the rows. Once a stage has failed, its
// upstream views are evaluated again, in run order, in a DuckDB of their own on the run database;
// the first whose evaluation raises the same error is the node whose work failed. Nothing of
// this runs on a run that succeeds.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exec/engine_context.h"
#include "engine/exec/run_types.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The line of a DuckDB error text that identifies the error ("Conversion Error: Could not
// convert ..."): the first non-blank line, trimmed; the caret context DuckDB adds below it
// depends on the statement and is left out.
std::string duckdb_error_headline(std::string_view error_text);

// The stages, by position in `stages`, whose relations stage `failed` reads, directly or through
// other stages, in run order: the non-sink stages before it that have a relation and are reached
// through `sources_of` (node id -> the nodes its incoming edges come from). A stage for which
// `settled` answers true was already evaluated whole when it ran (it was copied into a table):
// it is left out, and so is what lies only behind it.
std::vector<std::size_t> upstream_views(const std::vector<PlanStage>& stages, std::size_t failed,
                                        const std::map<std::string, std::vector<std::string>>& sources_of,
                                        const std::function<bool(std::size_t)>& settled);

// What the search needs of the run: the context (program, cancel flag), the run database and
// the SQL every session of the run starts with (secrets, settings), followed by
// session_relations_sql where the failed session held relations of its own.
struct FailureProbeSetup {
  const EngineContext& ctx;
  std::string database;
  std::string prelude;
  // The run's session was in memory (run_database.h): the search runs on an in-memory database
  // too, its prelude rebuilding the relations it reads; the marker folder still goes beside
  // `database`.
  bool in_memory = false;
};

// The stage's SQL when it only prepares its session and defines its view (LOAD, SET, ATTACH,
// USE, a CREATE of a view, secret or macro), its statements ending in ";" and a line break: run
// again in another session, it gives that session the view as the run made it. Empty for any
// other stage (a native step, legacy counters, a statement that computes rows).
std::string session_of_view(const PlanStage& stage);

// The statements that give the search's session the relations stage `failed` reads, directly or
// through other stages, that the failed session alone held: for each such stage, in run order,
// a temporary view of the body `session_body` gives for it (none: the relation is in the run
// database). Without them a view read through such a relation could not be evaluated, and the
// failure would stay with the reader, whatever the nodes are called.
std::string session_relations_sql(
    const std::vector<PlanStage>& stages, std::size_t failed,
    const std::map<std::string, std::vector<std::string>>& sources_of,
    const std::function<std::optional<std::string_view>(std::size_t)>& session_body);

// How long the search may take after a stage failed that had run for `failed_ms`: twice that,
// and at least 30 s. The views it evaluates are what that stage read, so a search that takes
// longer finds nothing and the stage keeps its failure.
std::chrono::milliseconds failure_probe_time_limit(std::uint64_t failed_ms);

// Evaluates every column of every row of each of `candidates` (positions in `stages`) in order,
// in one DuckDB process, each under the memory limit its rows ran under in the run, and returns
// the first candidate whose evaluation fails with an error whose headline is part of `failure`
// (the message of the stage at `failed`). When none does and `failure` is DuckDB's out of
// memory under a limit the failed stage took from a candidate's memoryLimitMb, that candidate.
// nullopt when none does, when there is no candidate, or when the probe could not run or end
// within `time_limit` (a cancelled run included).
std::optional<std::size_t> find_failing_view(const FailureProbeSetup& setup,
                                             const std::vector<PlanStage>& stages, std::size_t failed,
                                             const std::vector<std::size_t>& candidates,
                                             std::string_view failure, std::chrono::milliseconds time_limit);

// The failure as the view that raised it is to report it: the text without the caret context
// DuckDB adds ("LINE 5: ..." and the line under it), which shows the reading stage's statement.
std::string blamed_message(std::string_view failure);
EngineError blamed_error(const EngineError& failure);

// What is recorded of a stage that failed only because the view `culprit` it read failed: the
// status "skipped" with the note "not run: {} failed" (the view's label and id), and the
// StageFinished that says so.
struct FailedUpstream {
  NodeRunStatus status;
  StageFinished finished;
};
FailedUpstream failed_upstream_record(const PlanStage& reader, const PlanStage& culprit, std::uint64_t duration_ms);

// The views of the plan whose rows are first computed by the stages that read them: each stage
// that only defines its view (session_of_view is not empty), is no sink, is not `settled` (it
// was computed whole when it ran) and is read by another stage of the plan, with the node ids
// of the stages that read it (from `sources_of`, node id -> the nodes its incoming edges come
// from). Such a view's end says little until a reader has read it.
std::map<std::string, std::set<std::string>> view_readers(
    const std::vector<PlanStage>& stages, const std::map<std::string, std::vector<std::string>>& sources_of,
    const std::function<bool(const PlanStage&)>& settled);

enum class RunCutShort;

// A view of `readers` (view_readers) recorded "ok" without rows has done its work only when a
// stage that read it ended ("ok", "unchanged", or "error": the reader's own failure, which the
// view's rows got as far as). In a run cut short (`why`), a view that no such stage read did not
// complete its work and is never "ok": it becomes "skipped" with "not run: {} failed" when it
// reads, directly or through other stages, a stage that failed (the failed stage's label and
// id); else "stopped" (stopped_stage_status, "its rows were still being read") when a reader was
// cut short by the stop; else "skipped" with the note record_unrun_stages gives for `why`.
// Walked from the last stage back, so a view before such a view follows it. Kind, component
// and duration stay.
void settle_unread_views(const EngineContext& ctx, const std::vector<PlanStage>& stages,
                         const std::map<std::string, std::vector<std::string>>& sources_of,
                         const std::map<std::string, std::set<std::string>>& readers,
                         std::map<std::string, NodeRunStatus>& records, RunCutShort why);

}  // namespace sorbel
