#pragma once
// The protocol loop of sorbel-mcp: JSON-RPC 2.0, one message per line on standard input, one
// reply per request on standard output, requests answered one at a time in arrival order.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel::mcp {

// A line longer than this is read to its end without being kept and answered -32700: an agent
// never sends a request this large, and gathering it whole would let one line exhaust memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// What one input line asks of the loop.
struct LineAnswer {
  bool stop = false;                // the line is not UTF-8: the loop ends, nothing is written
  std::optional<std::string> reply;  // the compact reply text, without its line break
};

// Answers one line, given without its "\n" (a "\r" before it is removed here). Blank lines
// (Unicode white space only), notifications (no id, or id null) and values that are not objects
// get no reply; text that is not one JSON value (nesting up to 128 levels) gets -32700
// "parse error: {reader's description} at line 1 column {n}" with id null.
LineAnswer answer_line(std::string_view line);

// The reply to a line longer than kMaxLineBytes.
std::string overlong_line_reply();

// Serves `in_fd` to `out_fd` until input ends, a read fails or a line is not UTF-8. Write
// failures are ignored (later requests are still carried out). Throws only on an internal fault.
void serve_fds(int in_fd, int out_fd);

// serve_fds on standard input and output.
void serve_stdio();

}  // namespace sorbel::mcp
