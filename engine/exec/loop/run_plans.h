#pragma once
// The plan of a run: the whole pipeline or up to one target node, adapted to the run handle.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// build_plan with the whole-pipeline flag set.
Result<RunPlan> build_full_plan(const PipelineDoc& doc);

// The plan of `target` and everything upstream of it through data-flow edges ("main",
// "lookup", "reject", "filter" or no edge data), whole-pipeline flag clear. Errors (Config):
// "Target node '{}' not found"; "publish group '{}' cannot be honoured: ..." when the run holds
// only some sinks of a DuckLake publish group; otherwise build_plan's.
Result<RunPlan> build_plan_to_target(const PipelineDoc& doc, const std::string& target);

// The partial document build_plan_to_target plans (exposed for checks and tests).
Result<PipelineDoc> partial_doc_to_target(const PipelineDoc& doc, const std::string& target);

// Stages whose relation has a reused Parquet file (and that are neither sinks nor
// relation-less) become "CREATE OR REPLACE VIEW ... AS SELECT * FROM read_parquet('...')" SQL
// stages without a native step, shared-session mark or file to write.
void replace_stages_with_parquet_views(std::vector<PlanStage>& stages,
                                       const std::map<std::string, std::string>& reused_outputs);

// Removes the stages whose relation is skipped; sinks are always kept.
void retain_stages(RunPlan& plan, const std::set<std::string>& skipped_relations);

}  // namespace sorbel
