#pragma once
// The batch work queue: a ctl.foreach node in queue mode writes `<workspace>/batches/<id>.ndjson`
// (one WorkItem per line, never changed afterwards) and workers append one LedgerLine per
// attempt to `<id>.ledger.ndjson`. Everything about an item (done, ready, waiting out a backoff,
// out of attempts) is derived from those two files and the clock; nothing else is stored.
// Workers exclude each other per item with a claim lock in the workspace lock folder.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exec/loop/dispatch_batch.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

struct WorkItem {
  std::string batch;
  std::uint64_t index = 0;
  std::optional<std::string> item;
  std::string child;
  std::map<std::string, std::string> vars;
  std::optional<RetryPolicy> retry;
  // Queued by a run started below admin: the item's child runs below admin.
  bool below_admin = false;
};

struct LedgerLine {
  std::uint64_t index = 0;
  std::string status;  // "ok", "error" or "retry"
  std::string at;      // RFC 3339 UTC, "+00:00"
  std::string worker;
  std::optional<std::string> error;
  bool operator==(const LedgerLine&) const = default;
};

struct ItemState {
  std::uint64_t index = 0;
  std::optional<std::string> item;
  std::string phase;  // "done", "ready", "waiting" or "dead"
  std::uint32_t attempts = 0;
  std::optional<std::string> lastAttemptAt;
  std::optional<std::string> nextAttemptAt;
  std::optional<std::string> lastError;
  bool operator==(const ItemState&) const = default;
};

struct BatchItems {
  std::vector<WorkItem> items;
  std::uint64_t unreadable = 0;
};

// One batch of the workspace: its id and its queue file.
struct BatchEntry {
  std::string id;
  std::filesystem::path path;
};

std::filesystem::path batch_ledger_path(const std::filesystem::path& workspace,
                                        const std::string& batch);

// The regular files of <workspace>/batches whose extension is "ndjson" and whose name does not
// hold ".ledger.", by id in byte order. A missing or unreadable folder gives none. Symbolic
// links are not followed: a batch is always a file of the workspace itself.
std::vector<BatchEntry> list_batches(const std::filesystem::path& workspace);

// The queue's readable items in file order and the count of lines that are not a WorkItem of
// version 1 (blank lines are skipped). Error: "batch: cannot read {path}: {reason}". Files over
// 256 MiB are refused with that error.
std::expected<BatchItems, std::string> read_batch_items(const std::filesystem::path& path);

// The ledger's lines in file order; unreadable lines are skipped, a missing or unreadable
// ledger is empty.
std::vector<LedgerLine> read_batch_ledger(const std::filesystem::path& workspace,
                                          const std::string& batch);

// The wait after `attempts` failures. Exponential waits double per failure (at most 2^30
// times the first) and saturate at 2^64 - 1 before the ceiling applies.
std::uint64_t retry_delay_seconds(const RetryPolicy& policy, std::uint32_t attempts);

// The phase of every item at `now`, in item order. A next attempt past the last time that can
// be written (9999-12-31T23:59:59) is shown as that time and stays waiting.
std::vector<ItemState> item_states(const std::vector<WorkItem>& items,
                                   const std::vector<LedgerLine>& ledger, UtcTime now);
// The same for one item.
ItemState item_state(const WorkItem& item, const std::vector<LedgerLine>& ledger, UtcTime now);
std::vector<ItemState> batch_item_states(const std::filesystem::path& workspace,
                                         const std::string& batch, UtcTime now);

BatchStatus batch_status(const std::filesystem::path& workspace, const std::string& batch);

// "{batch}-{index}": the key of an item's claim lock.
std::string item_claim_key(const std::string& batch, std::uint64_t index);
// One attempt at the claim lock of `key` (scope "batch"); nothing when it is held elsewhere or
// cannot be opened.
std::optional<StoreLock> probe_item_claim(const std::filesystem::path& workspace,
                                          std::string_view key);

// Claims a ready item for a run: its claim lock, taken only when the item is still ready by
// the ledger as it is now, under the lock. A phase snapshot taken before the claim can be stale
// (another worker finished or failed the item in between); such an item is not claimed again.
// Nothing when the lock is held elsewhere, cannot be opened, or the item is no longer ready.
std::optional<StoreLock> claim_work_item(const std::filesystem::path& workspace,
                                         const std::string& batch, const WorkItem& item,
                                         UtcTime now);

// Compact JSON in the order v, index, status, at, worker, error (only when present).
std::string ledger_line_to_json(const LedgerLine& line);

// Appends `lines` (ledger lines joined by "\n") to the batch's ledger as one write, creating
// the batches folder when missing. Errors: "{folder}: {reason}" when the folder cannot be
// made, "{ledger}: {reason}" when the append fails.
std::expected<void, std::string> append_batch_ledger(const std::filesystem::path& workspace,
                                                     const std::string& batch,
                                                     std::string_view lines);

// "{host}/{pid}": COMPUTERNAME, else HOSTNAME, else "unknown".
std::string worker_identity();

}  // namespace sorbel
