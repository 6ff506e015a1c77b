#pragma once
// Looking at and starting over the items of a workspace's queued batches: the status listing
// and the retry marks behind `work status` and `work retry`, with their JSON and text forms.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/orchestration/work/batch_queue.h"

namespace sorbel {

// "no batch `{id}` in {workspace}": the answer to a batch id that names no batch.
std::string no_batch_text(const std::string& id, const std::filesystem::path& workspace);

// Every batch of the workspace (list_batches), or only the one whose id is `only`. The id only
// selects among the listed files: it is never made into a path.
std::vector<BatchEntry> select_batches(const std::filesystem::path& workspace,
                                       const std::optional<std::string>& only);

// One batch as `work status` shows it: its counts and the phase of each item at one instant
// (no items when the queue file cannot be read).
struct BatchReport {
  BatchStatus status;
  std::vector<ItemState> items;
};

// The selected batches at `now`, in id order. Error: "no batch `{only}` in {workspace}" when
// `only` names no batch.
std::expected<std::vector<BatchReport>, std::string> batch_reports(const std::filesystem::path& workspace,
                                                                   const std::optional<std::string>& only,
                                                                   UtcTime now);

// An item's state with its keys in order (index, item, phase, attempts, lastAttemptAt,
// nextAttemptAt, lastError), absent values as null.
Json item_state_value(const ItemState& state);
// An array of {"batch": status, "items": [...]}, indented, with a closing line break.
std::string batch_reports_json(const std::vector<BatchReport>& reports);
// Per batch its count line, a line for unreadable queue lines, and a line per item waiting or
// out of attempts; "no batches in {workspace}" when there are none. Each line ends in a line
// break.
std::string batch_reports_text(const std::vector<BatchReport>& reports,
                               const std::filesystem::path& workspace);

// The items marked for another try, per batch (batches with none left out), in id order.
struct BatchRetry {
  std::vector<std::pair<std::string, std::uint64_t>> marked;
  std::uint64_t total = 0;
  bool dead_only = false;
};

// Appends a "retry" ledger line, under the batch's ledger lock, for each item out of attempts
// and (unless `dead_only`) each failed item that is ready or waiting; a retry line starts the
// item's attempts over while the failures stay in the ledger. Errors: "no batch `{only}` in
// {workspace}", "no batches in {workspace}", the lock's message, append_batch_ledger's text.
// Batches marked before an error keep their marks.
std::expected<BatchRetry, std::string> retry_batch_items(const std::filesystem::path& workspace,
                                                         const std::optional<std::string>& only,
                                                         bool dead_only);

// {"reset": total, "batches": [{"batch", "reset"}...]}, indented, with a closing line break.
std::string batch_retry_json(const BatchRetry& retry);
// A line per marked batch and how to pick them up, or "nothing to retry." (naming the
// out-of-attempts case with `dead_only`). Each line ends in a line break.
std::string batch_retry_text(const BatchRetry& retry);

}  // namespace sorbel
