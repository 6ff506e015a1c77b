#pragma once
// The protocol loop of sorbel-mcp: JSON-RPC 2.0, one message per line on standard input, one
// reply per request on standard output, requests answered one at a time in arrival order.

namespace sorbel::mcp {

// Serves `in_fd` to `out_fd` until input ends, a read fails or a line is not UTF-8. Write
// failures are ignored (later requests are still carried out). Throws only on an internal fault.
void serve_fds(int in_fd, int out_fd);

// serve_fds on standard input and output.
void serve_stdio();

}  // namespace sorbel::mcp
