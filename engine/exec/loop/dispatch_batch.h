#pragma once
// ctl.foreach in queue mode: the items become one batch file of work records for workers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.h"

namespace sorbel {

struct DispatchItem {
  std::map<std::string, std::string> vars;
  std::optional<std::string> item;
};

struct RetryPolicy {
  std::uint32_t maxAttempts = 0;
  std::string backoff;  // "fixed" or "exponential"
  std::uint64_t initialSeconds = 0;
  std::uint64_t maxSeconds = 0;
  bool operator==(const RetryPolicy&) const = default;
};

// Writes <workspace>/batches/<batch>.ndjson (through <batch>.<pid>.ndjson.tmp and a rename)
// and returns the stage summary: "queued {} item(s) to {} - nothing has run yet; ..." and a
// second line with the look-ahead at the items' sink targets. Errors are Config. `below_admin`:
// the queuing run was started below admin, and each item says so ("belowAdmin": true after
// "retry"), so that the worker runs its child below admin too, whoever started the worker.
Result<std::string> dispatch_queue_batch(const std::string& node_id, const std::string& child,
                                         const std::vector<DispatchItem>& items,
                                         const std::optional<RetryPolicy>& retry, bool below_admin = false);

std::filesystem::path batches_dir(const std::filesystem::path& workspace);
std::filesystem::path batch_file_path(const std::filesystem::path& workspace,
                                      const std::string& batch);
// "{node id with [^A-Za-z0-9-] -> _}-{%Y%m%dT%H%M%S%3f UTC}".
std::string batch_name(const std::string& node_id, std::chrono::system_clock::time_point at);

}  // namespace sorbel
