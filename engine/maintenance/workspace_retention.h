#pragma once
// The retention command's work on a workspace: how much its run artefacts take ("status"), and
// planning and carrying out the removal of old ones ("prune"): files under cache/, logs/ and
// runs/receipts, records of the two subscription ledgers, and the partial files that killed
// writers left anywhere in the workspace. Only limits that are given prune files of the first
// kinds and the ledgers; partial files of gone writers are pruned by every prune. Printing is
// the caller's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/maintenance/ledger_retention.h"

namespace sorbel {

struct CategoryUse {
  std::string category;  // "cache", "logs", "runs", "receipts", "partials"
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> oldestDays;  // greatest known age; none when no age is known
};

// The five categories in that order; missing folders count as empty. "runs" leaves out what
// lies under runs/receipts; "partials" counts every partial file below the workspace (links
// not followed), whoever writes it, and the other categories leave them out.
std::vector<CategoryUse> retention_status(const std::filesystem::path& workspace,
                                          std::chrono::system_clock::time_point now);

struct RetentionLimits {
  std::optional<std::uint64_t> cache_days;
  std::optional<std::uint64_t> logs_days;
  std::optional<std::uint64_t> receipts_keep;
  LedgerRetentionOptions ledgers;  // with the command's "now", also used for file ages
};

struct Removal {
  std::filesystem::path path;
  std::string category;  // "cache", "logs", "receipts", "partials", "lake files"
  std::uint64_t bytes = 0;
  std::string reason;
};

struct PrunePlan {
  std::vector<Removal> removals;
  std::vector<LedgerPrune> ledgers;  // deliveries first, each only when its limit is set
};

// What prune would remove: besides what the limits select, every partial file whose writer is
// gone (its name's process id is not alive) or, for a name without one, that has not been
// written for a day or more; a partial file whose writer runs stays. Error: a ledger day count
// past the date range.
std::expected<PrunePlan, std::string> plan_workspace_prune(const std::filesystem::path& workspace,
                                                           const RetentionLimits& limits);

struct LedgerFailure {
  std::string category;
  std::string error;
};

struct PruneOutcome {
  std::uint64_t files = 0;  // actually removed
  std::uint64_t bytes = 0;
  std::vector<LedgerPrune> ledgers;     // the rewrite's outcome, in plan order
  std::vector<LedgerFailure> failures;  // ledgers left as they were, in plan order
};

// Removes the planned files (a failed removal is skipped and not counted), then rewrites the
// ledgers from a plan made again under their store locks: the materialization log's lock is
// held from reading the log to renaming its replacement, so an event appended meanwhile waits
// and is kept; a delivery added since the plan stays. A ledger that cannot be read, locked or
// written is left as it was and reported in `failures` with nothing removed. Appends the audit
// entries "retention.prune" and "retention.prune.ledgers" when something went.
PruneOutcome apply_workspace_prune(const std::filesystem::path& workspace,
                                   const RetentionLimits& limits, const PrunePlan& plan);

}  // namespace sorbel
