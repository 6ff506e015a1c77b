#pragma once
// Progress of the tool call in hand, for a request that asked for it: a tools/call whose params
// carry "_meta": {"progressToken": ...} gets notifications/progress lines while its tool works
// ({"progressToken", "progress", "total", "message"}), so that a client that resets its request
// timeout on progress keeps waiting for a long run instead of declaring the call failed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel::mcp {

// Where notifications go: the protocol loop installs its writer (one compact JSON text per
// call, written as one line) for as long as it serves; absent, nothing is sent. Thread-safe.
void set_notification_writer(std::function<void(std::string)> writer);

// The progress token of the call in hand for as long as this lives: the params' "_meta".
// "progressToken" when it is a string or an integer, none otherwise. Calls do not nest.
class ToolCallProgressScope {
 public:
  explicit ToolCallProgressScope(const Json& params);
  ~ToolCallProgressScope();
  ToolCallProgressScope(const ToolCallProgressScope&) = delete;
  ToolCallProgressScope& operator=(const ToolCallProgressScope&) = delete;
};

// Whether the call in hand asked for progress.
bool tool_progress_wanted();

// Sends one notifications/progress for the call in hand when it asked for progress; nothing
// otherwise. `progress` must grow from one notification to the next, as the protocol asks;
// a value not above the last one sent is dropped. A whole number goes out as an integer.
// Callable from any thread while the call runs.
void report_tool_progress(double progress, std::optional<std::uint64_t> total, std::string_view message);

}  // namespace sorbel::mcp
