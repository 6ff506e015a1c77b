#pragma once
// Rewrites of the finished stages that need the whole plan: attached-database sources become
// live views when the whole plan shares one DuckDB session, the spatial extension follows
// geometry downstream, and ${name} references to ctl.setvar variables become subqueries.

#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Only for a plan of the whole pipeline. When some stage is a marked attached-database source,
// the plan has two or more stages, and every stage can run inside one session (plain SQL or the
// attached-source snapshot step, a single attempt, no time or memory limit of its own, no
// "error" write mode, no continue-on-failure), each marked source creates a VIEW over the
// attachment instead of copying its rows, keeps the attachment open and loses its native step.
// Otherwise nothing changes.
void rewrite_for_shared_session(std::vector<PlanStage>& stages);

// Every stage that reads, directly or further down along `data_edges`, from a stage whose SQL
// loads the spatial extension loads it too, so geometry values keep their type in every process.
void propagate_spatial(std::vector<PlanStage>& stages,
                       const std::vector<const PipelineEdge*>& data_edges);

// Replaces each ${name} naming a variable set by a ctl.setvar node with the subquery on the
// relation that holds its value; inside a quoted literal the literal is split around it and
// joined with ||. Other ${...} texts and the ctl.setvar stages themselves stay as written.
void inline_setvar_refs(std::vector<PlanStage>& stages, const std::vector<PipelineNode>& nodes);

}  // namespace sorbel
