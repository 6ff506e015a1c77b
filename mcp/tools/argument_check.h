#pragma once
// What tools/call checks of a call's arguments against the tool's published schema before the
// tool runs, so that a wrong type or a value outside an enum is refused naming the argument
// instead of being read as absent.

#include <optional>
#include <string>

#include "engine/base/json/value.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// The first fault of `arguments` (the call's "arguments", null when it had none) against
// `row`, in property order: "arguments must be an object, got {what}"; "'{name}' must be
// {a text | an integer | true or false | an object | an array of texts}, got {what}"; "'{name}'
// must be one of {values joined by ", "}, got "{value}"" with " - did you mean "{value}"?"
// when one is near; the same for an array's items ("'{name}' items must be ..."). A member that
// is null counts as absent; members the schema does not name are left to the tool. None when
// the arguments pass.
std::optional<std::string> tool_argument_fault(const ToolRow& row, const Json& arguments);

}  // namespace sorbel::mcp
