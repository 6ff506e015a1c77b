#pragma once
// The workspace's saved connections (<workspace>/connections/<name>.json): list them with their
// secrets masked, and create one whose secret fields are placeholders only.

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// Arguments: `workspace` (required). Result {"count": n, "connections": [{"file", "connection"}]}
// with every *.json file of the connections folder that reads and parses, in file-name order,
// masked by mask_connection_secrets; files that do not read or parse are left out, and a
// missing folder lists nothing. Errors: "missing 'workspace'".
ToolOutcome list_connections_tool(const Json& arguments);

// Arguments: `workspace`, `name`, `connection` (an object), all required. Refuses a connection
// holding a literal secret before anything is written; otherwise writes it unchanged as
// connections/c_<pid>_<n>.json (never over an existing file) and appends
// {"id", "name", "type": "connection"} to an existing repository.json array. Result {"ok": true,
// "id", "path", "registeredInRepository"}. Errors: "missing 'workspace'", "missing 'name'",
// "missing 'connection' object", the literal-secret refusal naming the field, "mkdir: {}",
// "write: {}".
ToolOutcome create_connection_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow list_connections_tool_row();
ToolRow create_connection_tool_row();

}  // namespace sorbel::mcp
