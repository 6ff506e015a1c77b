#pragma once
// Rewrites of the finished stages that need the whole plan: attached-database sources become
// live views when the whole plan shares one DuckDB session, the spatial extension follows
// geometry downstream, ${name} references to ctl.setvar variables become subqueries, and long
// chains of views are cut by tables.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/builders/node_inputs.h"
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

// Views stacked on views at most this deep; the next view of such a chain becomes a table.
inline constexpr std::uint64_t kMaxViewChainDepth = 32;

// Called for each compiled stage in run order. A stage that creates its node's relation as a
// plain VIEW (nothing before it, no native step) gets its depth: one more than the deepest view
// among its inputs. When that exceeds kMaxViewChainDepth and no view was asked for
// (`view_requested`), the stage creates a TABLE instead and starts a new chain. `depths` holds
// the depth of each view so far, by relation.
void cap_view_chain(PlanStage& stage, const NodeInputs& inputs, bool view_requested,
                    std::map<std::string, std::uint64_t>& depths);

// Replaces each ${name} naming a variable set by a ctl.setvar node with the subquery on the
// relation that holds its value; inside a quoted literal the literal is split around it and
// joined with ||. Other ${...} texts and the ctl.setvar stages themselves stay as written.
void inline_setvar_refs(std::vector<PlanStage>& stages, const std::vector<PipelineNode>& nodes);

}  // namespace sorbel
