#pragma once
// Suggesting data contracts for a pipeline's columns: PII tags for columns whose names look like
// personal data and, for sources, the columns they are known to deliver. A name heuristic over
// the declared schemas and, when DuckDB can be started, the column lineage; reads no data and
// writes nothing.

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// {"ok": true, "columnsKnown", "lineageUsed", "suggestions": [{"nodeId", "label",
// "componentId", "piiMatches": [{"column", "category"}], "suggestedContracts": {"pii"?,
// "requireColumns"?}}], "note"}. Suggestions follow the `nodes` array; sinks get none. The only
// error is load_pipeline_arg's: a document that is not a pipeline, or lineage that cannot be
// had, only narrows the suggestions.
ToolOutcome suggest_contracts_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow suggest_contracts_tool_row();

}  // namespace sorbel::mcp
