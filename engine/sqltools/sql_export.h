#pragma once
// A pipeline as the SQL its stages would run: compiled exactly as a whole-pipeline run, each
// stage turned into one text with the pipeline's secrets replaced by placeholders, and stages
// that run outside DuckDB described by a comment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"
#include "engine/sqltools/sql_records.h"
#include "engine/exec/duckdb/stage_probes.h"   // rename_relations_in_sql
#include "engine/plan/asset_identity.h"  // is_secret_property_name

namespace sorbel {

// (secret value, replacement text) pairs, applied in list order.
using SecretMasks = std::vector<std::pair<std::string, std::string>>;

// Compiles `doc` with build_plan(doc, true) and returns one record per stage in plan order.
// Secrets are masked unless SORBEL_EXPORT_INCLUDE_SECRETS is 1/true/yes/on (trimmed, any
// case); the masks come from collect_secret_masks over doc's nodes and the workspace named by
// SORBEL_WORKSPACE (when it holds more than white space). The stages that carry a DuckLake
// publish group are wrapped, first to last, in "BEGIN TRANSACTION;" / "COMMIT; DETACH
// sorbel_dst;". Errors: the plan builder's error, unchanged; nothing else fails.
// Reads the two variables at every call; keeps no state; safe on any thread.
Result<std::vector<StageSql>> export_pipeline_sql(const PipelineDoc& doc);

// The export of already compiled stages with the given masks: each stage's text as
// export_pipeline_sql describes it, in the given order. Never fails.
std::vector<StageSql> export_plan_sql(const std::vector<PlanStage>& stages,
                                      const SecretMasks& masks);

// The comment "/* ... */" that stands for a stage running outside DuckDB. The five control
// steps that run other work are recognised by component id and read these members of their
// native stage's settings (a missing member reads as "" or 0):
//   ctl.runpipeline, ctl.trigger, ctl.runjob: "pipeline" (text), "contextVarCount" (count)
//   ctl.try: "pipeline" (the fallback pipeline's name)
//   ctl.iterate: "pipeline", "iterations"
//   ctl.foreach: "pipeline", "concurrency"
//   ctl.parallelize: "branches"
// Any other stage is described by its component id's prefix (snk., src., code., xf.ai.).
std::string explain_native_stage(const PlanStage& stage);

// The secret values of a pipeline and what stands in their place, longest value first:
// secret variables of the workspace's repository contexts (replaced by
// "SORBEL_CONTEXT_SECRET"), then every node property that is_secret_property_name accepts and
// whose text is neither blank nor a "${...}" placeholder (replaced by "${SORBEL_<KEY>}", the
// key in upper snake case). Unreadable workspace files only mean fewer masks. Never fails.
SecretMasks collect_secret_masks(const std::vector<PipelineNode>& nodes,
                                 const std::optional<std::filesystem::path>& workspace);

}  // namespace sorbel
