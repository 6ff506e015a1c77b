#pragma once
// Whether a process id still names a running process: how run receipts, backfills and follow
// sessions tell a dead owner from a live one.

#include <cstdint>

namespace sorbel {

// True for this process; otherwise kill(pid, 0) decides: success, or EPERM (the process
// exists but belongs to another user), means alive; any other failure means gone. Ids that
// kill() would read as a process group (0, or beyond the positive pid_t range) are gone. Never
// fails. A zombie not yet reaped by its parent still counts as alive.
bool process_is_alive(std::uint32_t pid);

}  // namespace sorbel
