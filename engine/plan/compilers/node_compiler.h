#pragma once
// Turns one pipeline node into one plan stage.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Compiles `node` (whose component id is `component_id`) into its stage. `consumer_counts`
// counts how many later stages read each relation (missing = 0); `reject_feeders` are nodes
// feeding a node whose reject or filter port is wired; `upstream_columns` are the column names
// of the nearest upstream node along the main inputs that declares a schema.
Result<PlanStage> compile_node_stage(const PipelineNode& node, std::string_view component_id,
                                     const NodeInputs& inputs,
                                     const std::map<std::string, std::uint64_t>& consumer_counts,
                                     const std::set<std::string>& reject_feeders,
                                     const std::vector<std::string>& upstream_columns);

// Whether this build can compile nodes of the component at all: false for the components whose
// runtime this build lacks (they compile to "{} is not available in this build yet"), for ids
// the SQL builders do not know (the preview refusal) and for sinks no writer knows. Ids of
// external components (ext.*) count as compiled. Properties play no part: a component counted
// here may still refuse a node for its settings.
bool compiles_in_this_build(std::string_view component_id);

}  // namespace sorbel
