#pragma once
// The MCP method dispatcher of sorbel-mcp: initialize, ping, the tool list and tool calls, the
// two resources and the one prompt. It keeps no state; the catalog document it reads is parsed
// once per process (catalog_access.h).

#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "mcp/method_outcome.h"

namespace sorbel::mcp {

// The "instructions" of the initialize result, also appended to the generate_pipeline prompt.
extern const std::string_view kServerInstructions;
// The text of the sorbel://pipeline-format resource.
extern const std::string_view kPipelineFormatDoc;

// Answers one request. `method` is compared byte for byte (no case folding); `params` is null
// when the request had none, and a value that is not an object reads as having no members.
// Errors: -32601 "method not found: {method}", and the -32602 texts of tools/call,
// resources/read ("missing 'uri'", "unknown resource: {uri}") and prompts/get ("missing prompt
// name", "unknown prompt: {name}").
MethodOutcome handle_method(std::string_view method, const Json& params);

// The compact text of handle_method's result where it never changes and is worth keeping:
// tools/list, and resources/read of the catalog. Each is made on first use and kept for the
// process; null for every other request.
const std::string* fixed_method_result(std::string_view method, const Json& params);

}  // namespace sorbel::mcp
