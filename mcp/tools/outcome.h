#pragma once
// What every tool handler yields: a result value (written to the agent as pretty JSON) or an
// error text (handed to the agent as it is, with "isError": true). A failure inside a tool is
// never a protocol error, so handlers have no other way to fail.

#include <expected>
#include <string>

#include "engine/base/json/value.h"

namespace sorbel::mcp {

using ToolOutcome = std::expected<JsonValue, std::string>;

// The signature of every handler: the call's arguments value (any JSON value; only an object
// has keys) in, the outcome out. Handlers run on the protocol loop's thread, one at a time.
using ToolHandler = ToolOutcome (*)(const Json& arguments);

}  // namespace sorbel::mcp
