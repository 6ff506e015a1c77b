#pragma once
// Compilers of the steps that keep a position between runs (incremental filter, DuckLake change
// feed, spool, tumbling windows, quality baseline) and of DuckLake maintenance: each checks the
// node's properties and fills the settings of its native stage. The stages read and save their
// state when they run; nothing is attached, created or written here.

#include <string_view>

#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Native kinds and their settings (JSON objects, keys below).
inline constexpr const char* kIncrementalStepKind = "run_incremental_filter";  // node_id, input_relation, column, initial_value?
// node_id, catalog_path, table, data_path?, schema?, initial_snapshot, inserts_only
inline constexpr const char* kDuckLakeCdcStepKind = "run_ducklake_cdc";
inline constexpr const char* kSpoolStepKind = "run_spool_source";  // node_id, path, max_bytes, track_offset
// node_id, input_relation, time_column, size, allowed_lateness
inline constexpr const char* kTumbleStepKind = "run_tumbling_windows";
// node_id, attach_sql, path, operation, schema_name?, table_name?, older_than?, versions?,
// min_file_size?, max_file_size?, max_compacted_files?, delete_threshold?, dry_run, cleanup_all
inline constexpr const char* kDuckLakeMaintainStepKind = "run_ducklake_maintain";
// node_id, input_relation, columns, group_by, rules (the "rules" items), mode, history,
// require_existing_groups
inline constexpr const char* kBaselineStepKind = "run_quality_baseline";

// True for the component ids compile_stateful_stage compiles.
bool is_stateful_step(std::string_view component_id);

// The stage of one of the steps above: the common fields with its SQL, native settings and
// input relation; the node id, label, component id and limits stay the caller's. Errors are
// Config with the final text.
Result<PlanStage> compile_stateful_stage(const NodeCompileArgs& args);

}  // namespace sorbel
