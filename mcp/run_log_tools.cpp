#include "mcp/run_log_tools.h"

namespace sorbel::mcp {

ToolOutcome read_run_logs_tool(const Json& /*arguments*/) { return tool_not_available("read_run_logs"); }

}  // namespace sorbel::mcp
