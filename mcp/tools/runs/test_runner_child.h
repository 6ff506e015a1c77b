#pragma once
// Starting sorbel-runner from a tool: the test harness and the artifact build are the runner's
// own commands, so the server starts them as a child instead of carrying a second copy. The
// child's standard input is the null device and both outputs are captured, because the
// server's own streams carry the protocol; it gets the engine's secrets (it is the engine
// again, and a passphrase build needs SORBEL_BUNDLE_PASSPHRASE), a time limit and output caps,
// and it dies with the server (engine/base/process/child_process.h).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/process/child_process.h"

namespace sorbel::mcp {

// The most each captured stream of the runner may print before it is stopped: a test report
// or a build log is far smaller, and a runaway child must not take the server's memory.
inline constexpr std::size_t kRunnerStdoutCap = std::size_t{64} << 20;
inline constexpr std::size_t kRunnerStderrCap = std::size_t{16} << 20;

struct RunnerChildCall {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;  // empty: the server's own
  std::vector<std::string> env_set;   // "NAME=value" on top of the inherited environment
  std::chrono::seconds time_limit;
};

// Why the child did not end by itself. `reason` is the text after "{what}: " in a tool's
// message: the system's error text when the child could not be started or waited for (`started`
// false), "stopped after {} seconds without finishing" at the time limit, "stopped after
// printing more than {} bytes on standard output" (or error) past a cap.
struct RunnerChildError {
  bool started = false;
  std::string reason;
};
std::expected<ChildResult, RunnerChildError> run_runner_child(const RunnerChildCall& call);

// Captured bytes as a tool shows them: UTF-8 with each ill-formed sequence replaced by U+FFFD,
// white space trimmed at both ends.
std::string runner_output_text(std::string_view bytes);

// The exit code a message shows: the child's own, or 128 + the signal that ended it, as a shell
// writes it.
int runner_exit_code(const ChildResult& result);

// Refuses a value holding a NUL character, which no command line, environment entry or folder
// name can carry (the child would see the text cut short, another file than the one named):
// "'{key}' holds a NUL character, which a command line cannot carry".
std::expected<void, std::string> refuse_nul_argument(std::string_view key, std::string_view value);

}  // namespace sorbel::mcp
