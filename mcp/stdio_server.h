#pragma once
// The protocol loop of sorbel-mcp: JSON-RPC 2.0, one message per line on standard input, one
// reply per request on standard output, requests answered one at a time in arrival order.

#include <atomic>
#include <memory>

namespace sorbel::mcp {

// Raised once the agent's end of the input is closed (the agent went away) while serve_fds
// serves; low before and after serve_fds. A long tool call (a pipeline run) takes it as its
// stop flag, so that a run nobody waits for any more stops, kills its children and is recorded
// "cancelled", and the server exits once the call returns.
std::shared_ptr<std::atomic<bool>> client_gone_flag();

// A stop flag of one tool call's own: raised when the agent goes away (already raised when it
// has gone), as client_gone_flag() is, and by whatever else the call hands it to (a console
// asking the run to stop) without raising client_gone_flag() or another call's flag.
// Thread-safe.
std::shared_ptr<std::atomic<bool>> call_stop_flag();

// Serves `in_fd` to `out_fd` until input ends, a read fails or a line is not UTF-8. While it
// serves, a watcher raises client_gone_flag() when `in_fd` reports a hang-up (a pipe or socket
// whose writer closed; a file or terminal never does), lines not yet read included. Write
// failures are ignored (later requests are still carried out). Throws only on an internal fault.
void serve_fds(int in_fd, int out_fd);

// serve_fds on standard input and output.
void serve_stdio();

}  // namespace sorbel::mcp
