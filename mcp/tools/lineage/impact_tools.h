#pragma once
// Column impact: which downstream node columns derive from each root source column, the column
// lineage turned around.

#include <map>
#include <set>
#include <string>
#include <utility>

#include "engine/sqltools/sql_records.h"
#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// (root node, root column) -> the (node, column) pairs that name it among their roots, both
// ordered by node id, then column name, in byte order. A column listed among its own roots is
// not its own dependent.
using ImpactIndex =
    std::map<std::pair<std::string, std::string>, std::set<std::pair<std::string, std::string>>>;
ImpactIndex impact_index(const ColumnLineage& lineage);

// {"ok": true, "roots": [{"rootNode", "rootColumn", "dependents": [{"node", "column"}],
// "dependentCount"}]}, narrowed by the `node` and `column` arguments; when `column` is given
// and nothing is left: {"ok": true, "query": {"node", "column"}, "roots": [], "note"}. Errors:
// the pipeline argument's texts, or the display text of the compile error.
ToolOutcome pipeline_impact_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow pipeline_impact_tool_row();

}  // namespace sorbel::mcp
