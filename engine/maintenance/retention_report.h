#pragma once
// What `retention status|prune` says: the space each category takes, the plan of a prune
// before anything goes, and what the prune removed, as text lines or JSON documents
// (schemaVersion 1, command "retention.status" / "retention.prune"). The work itself is
// workspace_retention.h's.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/maintenance/workspace_retention.h"

namespace sorbel {

// The aligned table "category files bytes oldest", oldest as "{n}d" or "-".
std::string retention_status_text(const std::vector<CategoryUse>& uses);
// {"schemaVersion", "command", "categories": [{"category", "files", "bytes", "oldestDays"}]},
// indented, then a line break.
std::string retention_status_json(const std::vector<CategoryUse>& uses);

// plan_workspace_prune, after refusing a ledger day count whose cutoff cannot be written as a
// date before anything is looked at: "--materializations-days: {why}", then
// "--deliveries-days: {why}".
std::expected<PrunePlan, std::string> plan_retention_prune(const std::filesystem::path& workspace,
                                                           const RetentionLimits& limits);

// The outcome a dry run reports: every planned file and byte, the planned ledgers.
PruneOutcome planned_prune_outcome(const PrunePlan& plan);

// A line per planned removal, the file and byte totals after a blank line, a line per planned
// ledger, and "dry run: nothing was deleted" for a dry run.
std::string retention_plan_text(const PrunePlan& plan, bool dry_run);
// "sorbel: retention: {category} not pruned: {error}" per ledger left as it was.
std::string retention_failure_text(const PruneOutcome& outcome);
// "removed {n} file(s), {b} bytes", then "removed {n} {category} record(s)" per ledger that lost
// any.
std::string retention_pruned_text(const PruneOutcome& outcome);
// {"schemaVersion", "command", "dryRun", "files", "bytes", "removals" (the plan's), "ledgers"
// (the outcome's)}, indented, then a line break.
std::string retention_prune_json(const PrunePlan& plan, const PruneOutcome& outcome,
                                 bool dry_run);

}  // namespace sorbel
