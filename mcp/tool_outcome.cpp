#include "mcp/tool_outcome.h"

#include <fmt/format.h>

namespace sorbel::mcp {

ToolOutcome tool_not_available(std::string_view tool) {
  return std::unexpected(fmt::format("{} is not available in this build yet", tool));
}

}  // namespace sorbel::mcp
