#pragma once
// What the node compiler hands to the path that compiles a node, and the shapes of the native
// stages the paths build from it. Every family's path takes the same record, so that the node
// compiler's dispatch table names each family's path directly.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The defaults of the members only the SQL and sink paths read.
inline const std::string kNoSetupSql;
inline const std::set<std::string> kNoRejectFeeders;

// The node, its component id and properties, its inputs, the columns of its upstream relation
// when known, the stage fields common to every path (retries, limits) and what the plan knows
// around the node. Every member is borrowed for the call.
struct NodeCompileArgs {
  const PipelineNode& node;
  std::string_view component_id;
  const Json& props;
  const NodeInputs& inputs;
  const std::vector<std::string>& upstream_columns;
  const PlanStage& common;
  // Relation -> number of later stages that read it (a source may then leave a view).
  const std::map<std::string, std::uint64_t>& consumer_counts;
  // The node's set-up SQL (attachments, secrets), which the SQL and sink paths run first.
  const std::string& setup = kNoSetupSql;
  // Nodes feeding a node whose reject or filter port is wired: their relation is never inlined.
  const std::set<std::string>& reject_feeders = kNoRejectFeeders;
};

// One way of compiling a node: the plan stage, its native step (if any) in `PlanStage::native`.
using StagePathFn = Result<PlanStage> (*)(const NodeCompileArgs& args);

// Unsupported "{component} is not available in this build yet": the answer for a component
// whose runtime this build lacks.
EngineError not_in_build_error(std::string_view component_id);

// The columns the node declares, none when it declares no schema.
const std::vector<Column>& declared_schema(const PipelineNode& node);

// The relation wired into "main", or Config missing_main_input_error naming the node.
Result<std::string> required_main_input(const NodeCompileArgs& args);

// A native stage on the common fields: `kind` and `settings`, no SQL of its own and no input
// relation (a source, or a step that finds its input in its settings).
PlanStage native_stage(const PlanStage& common, std::string_view kind, Json settings);

// A native sink on the common fields: as native_stage, reading `relation` (absent when nothing
// is wired in) and carrying an empty sink record, so that the run treats it as a sink.
PlanStage native_sink_stage(const PlanStage& common, std::string_view kind, Json settings,
                            const std::optional<std::string>& relation);

// The row of a family's table whose `id` is `component_id`; null when no row is.
template <class Row, std::size_t N>
const Row* component_row(const Row (&rows)[N], std::string_view component_id) {
  for (const Row& row : rows)
    if (row.id == component_id) return &row;
  return nullptr;
}

// The signature of the families that fill in a copy of the common fields themselves.
using FillStageFn = Result<void> (*)(const PipelineNode& node, std::string_view component_id,
                                     const Json& props, const NodeInputs& inputs, PlanStage& stage);

// The path of such a family: `fill` completes a copy of the common fields.
template <FillStageFn fill>
Result<PlanStage> filled_stage(const NodeCompileArgs& args) {
  PlanStage stage = args.common;
  TRY(fill(args.node, args.component_id, args.props, args.inputs, stage));
  return stage;
}

// The refusal of a node at compile time: Config "{node's name}: {message}" (compile_error_text).
std::unexpected<EngineError> node_refusal(const NodeCompileArgs& args, std::string_view message);

}  // namespace sorbel
