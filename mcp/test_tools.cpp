#include "mcp/test_tools.h"

namespace sorbel::mcp {

ToolOutcome run_tests_tool(const Json& /*arguments*/) { return tool_not_available("run_tests"); }

}  // namespace sorbel::mcp
