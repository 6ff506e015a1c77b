#pragma once
// Turning SIGINT (Ctrl-C) and SIGTERM into a stop request that a command polls, so that a
// stopped run still kills and reaps its children, removes its files and reports instead of
// dying with its children still at work.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sorbel {

// Installs, once per process, handlers for SIGINT and SIGTERM whose only action on the first
// signal is to set `stop` and write `note` (a line) to standard error. A signal the process was
// started with ignored (nohup, a background job) stays ignored. A further SIGINT or SIGTERM once
// stopping has begun ends the process at once by that signal, as if no handler were there:
// the way out of a stop that hangs. The handlers and the share of `stop` they hold stay for
// the life of the process. A second call fails and leaves the first installation in force; a
// failure of the operating system is returned with its description.
std::expected<void, std::string> install_stop_signals(std::shared_ptr<std::atomic<bool>> stop,
                                                      std::string_view note);

// For the long-running commands (follow, listen), which stop at their next check and then
// write their closing records: every SIGINT or SIGTERM only sets `stop`, a repeated one
// included, and nothing is written. Once per process, sharing the limit and the failures of
// `install_stop_signals`.
std::expected<void, std::string> install_ctrl_c_stop_flag(std::shared_ptr<std::atomic<bool>> stop);

}  // namespace sorbel
