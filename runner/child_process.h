#pragma once
// Starting helper programs from the runner: with captured output, or with the runner's own
// standard streams handed over.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sorbel {

struct CapturedRun {
  int exit_code = 0;  // the child's exit status, or 128 + signal when a signal ended it
  std::string out, err;
};

// Starts `program` with `args` (argument 0 excluded), standard input from /dev/null, and
// collects both output streams whole while it runs so that neither pipe can stall it.
// Error: the system's text when the program cannot be started or waited for.
std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args);

// Starts `program` with `args` and the runner's own standard streams, and waits for it.
// Result: its exit status (128 + signal when a signal ended it), or the system's error text.
std::expected<int, std::string> run_inherited(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

}  // namespace sorbel
