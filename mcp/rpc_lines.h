#pragma once
// One line of the MCP transport into its reply: the JSON-RPC framing rules without the methods
// (which come in as a handler), so that the framing can be checked on its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "mcp/method_outcome.h"

namespace sorbel::mcp {

// A line longer than this is read to its end without being kept and answered -32700: an agent
// never sends a request this large, and gathering it whole would let one line exhaust memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Answers a method call: the method name ("" when the message has no string "method") and the
// params (null when absent).
using MethodHandler = MethodOutcome (*)(std::string_view method, const Json& params);

// A result that never changes, already written as compact JSON text, when the method has one
// for these params; null otherwise, and the handler answers. Large fixed replies (the tool list,
// the catalog resource) are then copied instead of being built and written out per request.
using FixedResultLookup = const std::string* (*)(std::string_view method, const Json& params);

// What one input line asks of the loop.
struct LineAnswer {
  bool stop = false;                 // the line is not UTF-8: the loop ends, nothing is written
  std::optional<std::string> reply;  // the compact reply text, without its line break
};

// Answers one line, given without its "\n" (a "\r" before it is removed here). Blank lines
// (Unicode white space only), notifications (no id, or id null) and values that are not objects
// get no reply; text that is not one JSON value (nesting up to 128 levels) gets -32700
// "parse error: {reader's description} at line 1 column {n}" with id null. Every other line is
// handed to `handler` and its outcome written as the result or error reply with the line's id.
// `fixed`, when given, is asked before `handler`.
LineAnswer answer_line(std::string_view line, MethodHandler handler, FixedResultLookup fixed = nullptr);

// The reply to a line longer than kMaxLineBytes.
std::string overlong_line_reply();

}  // namespace sorbel::mcp
