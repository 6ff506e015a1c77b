#pragma once
// Component catalog tools: what components exist (`list_components`), their capability
// records (`component_capabilities`) and everything the catalog holds about one
// (`get_component_schema`). They read the catalog built into the program and, when given a
// `workspace`, the external components installed there. They write nothing.

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// {"count": catalog matches, "components": summaries {id, label, kind, availability, summary},
// then the matching external component objects whole (not counted)}. Never fails.
ToolOutcome list_components_tool(const Json& arguments);

// One record for `component` ("no component {id}" when none has it), else {"count",
// "components"} filtered by `kind` and the capability words of `supports`. With `workspace` the
// external components join and the records are sorted by id.
ToolOutcome component_capabilities_tool(const Json& arguments);

// The whole catalog object of `componentId`, or the external component of that id installed in
// `workspace`, which wins. Errors: "missing 'componentId'", "unknown componentId: {id}".
ToolOutcome get_component_schema_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow list_components_tool_row();
ToolRow component_capabilities_tool_row();
ToolRow get_component_schema_tool_row();

}  // namespace sorbel::mcp
