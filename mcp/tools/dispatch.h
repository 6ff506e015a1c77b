#pragma once
// tools/call: finds the named tool, runs it to its end and wraps its outcome as an MCP tool
// result {"content": [{"type": "text", "text"}], "isError"}.

#include "engine/base/json/value.h"
#include "mcp/method_outcome.h"
#include "mcp/tools/outcome.h"

namespace sorbel::mcp {

// `params` is the request's params (null when it had none). Only two protocol errors:
// -32602 "missing tool name" (no string "name", or params not an object) and -32602
// "unknown tool: {name}". Every failure inside a tool, a thrown exception included ("internal
// error: {what}"), is a result with "isError": true.
MethodOutcome call_tool(const Json& params);

// Runs one handler; an exception it throws becomes the error text "internal error: {what}", so a
// faulty tool never takes the server down.
ToolOutcome run_tool_handler(ToolHandler handler, const Json& arguments);

// The envelope of one outcome: a value as pretty JSON text ("isError": false), an error text
// as it is ("isError": true), each with every credential in its own form masked
// (mask_record_credentials, mask_credentials): the one place every tool's answer passes.
Json tool_result_envelope(const ToolOutcome& outcome);

}  // namespace sorbel::mcp
