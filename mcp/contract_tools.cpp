#include "mcp/contract_tools.h"

namespace sorbel::mcp {

ToolOutcome suggest_contracts_tool(const Json& /*arguments*/) { return tool_not_available("suggest_contracts"); }

}  // namespace sorbel::mcp
