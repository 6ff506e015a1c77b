#pragma once
// The closing lines of a work-queue run about items that did not run this time: those waiting
// out a retry backoff and those out of attempts.

#include <cstdint>
#include <string>

namespace sorbel {

// "{} item(s) are waiting out a retry backoff.\n" when `waiting` is not 0, then "{} item(s)
// are out of attempts and will not be tried again. `sorbel-runner work retry --dead` starts
// them over.\n" when `dead` is not 0; empty when both are 0.
std::string retry_backlog_text(std::uint64_t waiting, std::uint64_t dead);

// Writes retry_backlog_text to standard output.
void print_retry_backlog(std::uint64_t waiting, std::uint64_t dead);

}  // namespace sorbel
