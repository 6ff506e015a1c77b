#pragma once
// The saved state a pipeline's stateful nodes resume from (incremental watermarks, DuckLake
// snapshot ids, Kafka offsets, spool positions, replication positions, tumbling windows): list
// it, set a watermark or snapshot id by hand, or clear a node so that it starts over. Setting and
// clearing pass the workspace policy's saved-state permission first.

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// {"pipeline", "entries"}: one row per node state file, sorted by node id.
ToolOutcome backfill_list_tool(const Json& arguments);
// `value` (with `valueType`, VARCHAR when absent) or `snapshotId`, never both; refused when the
// node holds another kind of state.
ToolOutcome backfill_set_tool(const Json& arguments);
// Removes the node's state file and its tumbling-window folder; a node without state is no error.
ToolOutcome backfill_clear_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow backfill_list_tool_row();
ToolRow backfill_set_tool_row();
ToolRow backfill_clear_tool_row();

}  // namespace sorbel::mcp
