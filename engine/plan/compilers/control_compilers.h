#pragma once
// Compilers of the control steps (ctl.*, run-event and change-feed steps that the run loop
// executes itself): each turns the node's properties into a native stage.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Native step kinds that the run loop runs itself (settings are JSON objects, keys below).
inline constexpr const char* kSubPipelineStepKind = "sub_pipeline_step";  // pipeline_ref, params [[k,v]...], passes_rows
inline constexpr const char* kTryStepKind = "try_step";                   // fallback
inline constexpr const char* kIterateStepKind = "iterate_step";           // pipeline_ref, count
// pipeline_ref, item_key?, queue_retry? {backoff, initialSeconds, maxSeconds, maxAttempts},
// concurrency, queue_dispatch
inline constexpr const char* kForeachStepKind = "foreach_step";
inline constexpr const char* kLogStepKind = "log_step";  // level, message
inline constexpr const char* kDieStepKind = "die_step";  // message, condition
inline constexpr const char* kFileStepKind = "run_ctl_file";  // op, source, destination, overwrite, failOnError
inline constexpr const char* kRunEventsStepKind = "run_runevents_source";  // no settings

// True for the component ids compile_control_step compiles.
bool is_compiled_control_step(std::string_view component_id);

// Fills `stage` (its SQL, native settings, input relation, wait, sink fields, no_relation) for a
// control step; the node id, label, component id and retry fields stay the caller's.
// `consumer_counts` (relation -> number of later readers) decides whether the case relations of
// ctl.switch are tables or views and whether an unread case gets a statement at all.
// Answers false, touching nothing, when `component_id` is not a control step compiled here.
// Errors are Config with the final text.
Result<bool> compile_control_step(const PipelineNode& node, std::string_view component_id,
                                  const NodeInputs& inputs,
                                  const std::map<std::string, std::uint64_t>& consumer_counts,
                                  PlanStage& stage);

// The same without consumer counts: every ctl.switch case relation counts as unread.
Result<bool> compile_control_step(const PipelineNode& node, std::string_view component_id,
                                  const NodeInputs& inputs, PlanStage& stage);

// The stage of a control step on the common fields, as compile_control_step fills it with the
// node's consumer counts; not_in_build_error for a component that is not compiled here.
Result<PlanStage> compile_control_stage(const NodeCompileArgs& args);

// The file of a sub-pipeline step's returned rows: "sorbel-return-{pid}-{n}-{id}.parquet" in
// the system's temporary folder, n from a process-wide counter, the id with every character
// other than an ASCII letter or digit turned into "_", separators written "/". Nothing is
// written there: the run creates the file under this name in its private folder instead.
std::string next_return_file_path(std::string_view node_id);

}  // namespace sorbel
