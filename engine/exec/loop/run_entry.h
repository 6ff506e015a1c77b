#pragma once
// The engine's run entry points.

#include <chrono>
#include <optional>
#include <string>

#include "engine/doc/pipeline_doc.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_loop.h"
#include "engine/exec/run_types.h"

namespace sorbel {

// Walks the plan of `doc` stage by stage; never fails with an error value: every failure is a
// RunResult with status "error". Blocks until the run has ended. `early_start`: the run's start
// made beforehand on this thread (RunStart::begin); without one the run makes its own.
RunResult execute_run_loop(const EngineContext& ctx, const PipelineDoc& doc,
                           const std::optional<std::string>& target_node,
                           const std::optional<std::string>& pipeline_name,
                           const EventCallback& on_event,
                           std::optional<RunStart> early_start = std::nullopt);

// Runs the pipeline with the run-time-limit watchdog of maxRunSeconds; `early_start` as for
// execute_run_loop; `on_event`, when given, as for run_engine_pipeline_with_events.
RunResult run_engine_pipeline(const EngineContext& ctx, const PipelineDoc& doc,
                              const std::optional<std::string>& pipeline_name,
                              std::optional<RunStart> early_start = std::nullopt,
                              const EventCallback& on_event = {});

// The same for a partial run: only `target_node` and the nodes it depends on are planned and
// run (execute_run_loop's target), with the same watchdog and webhook replies around it.
RunResult run_engine_pipeline_to_target(const EngineContext& ctx, const PipelineDoc& doc,
                                        const std::string& target_node,
                                        const std::optional<std::string>& pipeline_name);

// The same run, whole or up to `target_node`, with the caller's event callback: every event
// reaches `on_event` on the run's thread after the run log has it (a caller that streams the
// run's progress to a client). Watchdog and webhook replies as above.
RunResult run_engine_pipeline_with_events(const EngineContext& ctx, const PipelineDoc& doc,
                                          const std::optional<std::string>& target_node,
                                          const std::optional<std::string>& pipeline_name,
                                          const EventCallback& on_event);

// Writes the webhook reply ("200 OK ... ok" when `ok`, else "503 ... retry") to every held
// connection, takes them out of the list and closes them. Write errors (a client that has
// gone) are ignored. The run entry calls it after each run.
void answer_held_connections(Locked<std::vector<HeldConnection>>& held, bool ok);

// Calls every action of the list once with `ok`, in the order they were left, and empties it.
void finish_run_end_actions(Locked<std::vector<RunEndAction>>& actions, bool ok);

// Leaves `action` for the end of the run when the run entry installed a list in `ctx`;
// otherwise (a stage called on its own) calls it at once with true.
void leave_for_run_end(const EngineContext& ctx, RunEndAction action);

// A result for a run that failed before or outside its stages.
RunResult failed_run_result(std::chrono::steady_clock::time_point start, std::string message);

// "DuckDB engine not found at {}. ..." for a missing program.
std::string engine_not_installed_error(const std::filesystem::path& duckdb_bin);

}  // namespace sorbel
