#pragma once
// What the plan knows about columns before anything runs: the column set each node outputs
// where it can be worked out, data contracts, personal-data (PII) columns followed down to the
// sinks, column names a transform reads, and input ports wired with more than they read.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The names of a relation's columns, compared exactly.
using ColumnSet = std::set<std::string>;
// Node id to its output columns; a node missing here, or mapped to nothing, has an unknown set
// (its output is only known once it runs), and every check that needs the set skips it.
using ColumnSets = std::map<std::string, std::optional<ColumnSet>>;
// Node id to node, over every node of a document.
using PlanNodeIndex = std::unordered_map<std::string, const PipelineNode*>;

// The column set of every node of `run_order` that the index holds (disabled nodes included),
// from declared schemas and the pass-through, drop, rename and project components, each from the
// set of its main input.
ColumnSets infer_column_sets(const std::vector<std::string>& run_order, const PlanNodeIndex& nodes,
                             const std::map<std::string, NodeInputs>& inputs);

// Contracts (requireColumns) of every enabled node, and the PII columns that flow along
// `data_edges` into sinks without a mask or contracts.allowPii. First failure: Config error.
Result<void> check_contracts(const std::vector<std::string>& run_order, const PlanNodeIndex& nodes,
                             const std::vector<const PipelineEdge*>& data_edges,
                             const ColumnSets& column_sets);

// The columns `node` names in its properties exist in its main input (when that input's set is
// known). Config error naming the node and the first missing column.
Result<void> check_column_references(const PipelineNode& node, const NodeInputs& inputs,
                                     const ColumnSets& column_sets);

// Refuses more than one relation in the single "main" port (except set operations and dbt) and
// more than one across the lookup ports (except xf.map): the extra inputs would be dropped.
Result<void> check_input_ports(const PipelineNode& node, const NodeInputs& inputs);

// ----- helpers the checks share with the node compiler -----

// `relation` without one trailing "__reject".
std::string reject_base_relation(std::string_view relation);
// Nothing when the trimmed `name` is empty or in `columns`; otherwise the text "column '{}' not
// found in upstream (did you mean '{}'?)" for a name differing only in ASCII case, or "column
// '{}' not found in upstream. Available columns: {}" (byte order, at most 15 then ", ...").
std::optional<std::string> check_upstream_column(const ColumnSet& columns, std::string_view name);
// check_upstream_column of the text property "column", when it is a non-blank JSON string.
std::optional<std::string> check_column_property(const Json& props, const ColumnSet& columns);
// check_upstream_column of every item of a list property (array of texts or comma-separated).
std::optional<std::string> check_column_list_property(const Json& props, const ColumnSet& columns,
                                                      std::string_view key);

}  // namespace sorbel
