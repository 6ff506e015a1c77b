#pragma once
// Turning SIGINT (Ctrl-C) and SIGTERM into a stop request that a command polls, so that a
// stopped run still kills and reaps its DuckDB process group, removes its run folder and prints
// its summary instead of dying with its children still at work.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace sorbel {

// Installs, once per process, handlers for SIGINT and SIGTERM whose only action on the first
// signal is to set `stop` (and say so on standard error). A further SIGINT or SIGTERM once
// stopping has begun ends the process at once by that signal, as if no handler were there:
// the way out of a stop that hangs. The handlers and the share of `stop` they hold stay for
// the life of the process. A second call fails and leaves the first installation in force; a
// failure of the operating system is returned with its description.
std::expected<void, std::string> install_stop_signals(std::shared_ptr<std::atomic<bool>> stop);

}  // namespace sorbel
