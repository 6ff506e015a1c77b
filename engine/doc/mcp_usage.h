#pragma once
// The usage text of the MCP server, which both `sorbel-mcp --help` and `sorbel-runner mcp
// --help` print.

#include <string>
#include <string_view>

namespace sorbel {

// "usage: {invoked_as}\n\n..." : what the server is, what it lists and how it ends.
std::string mcp_server_usage(std::string_view invoked_as);

}  // namespace sorbel
