#pragma once
// Completion suggestions at a cursor position in a node's SQL.

#include <cstddef>
#include <string_view>

#include "engine/doc/pipeline_doc.h"
#include "engine/sqltools/sql_records.h"
#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// The nodes at the other end of the edges into `node_id`, in edge order, each with its
// declared columns (none: empty). An edge whose source names no node is skipped; a node joined
// by two edges is listed twice.
UpstreamSchemas completion_upstream(const PipelineDoc& doc, std::string_view node_id);

// Where the cursor stands when the call gives none: the byte length of the first node
// `node_id`'s "sql" property when it has one (0 when that is not a string), else of its
// "query" property likewise, else 0. The property is taken as present even when blank, so a
// blank "sql" beside a "query" completes the query at its start.
std::size_t completion_default_cursor(const PipelineDoc& doc, std::string_view node_id);

// {"node", "cursor" (as given or defaulted, before it is clamped to the text), "completions":
// [{"text", "kind", "detail"?}]}, best first, at most `limit` (default 12, 0 counts as 1).
// Errors: the pipeline argument's texts, "missing 'node'". The first call that needs DuckDB's
// function names starts the DuckDB program once for the process; nothing else does.
ToolOutcome complete_node_sql_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow complete_node_sql_tool_row();

}  // namespace sorbel::mcp
