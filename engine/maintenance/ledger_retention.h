#pragma once
// Which records of the two subscription ledgers retention keeps: deliveries in
// <workspace>/.sorbel/deliveries.json and events in the materialization log. A delivery goes
// once it is delivered, older than its cutoff and its event has left the log; an event goes once
// it is older than its cutoff, no delivery that stays names it, and it is not the last
// publication of an asset whose freshness an owners rule watches. Nothing here writes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/orchestration/subscriptions/deliveries.h"
#include "engine/records/materialization_log.h"
#include "engine/lineage/owners.h"

namespace sorbel {

struct LedgerRetentionOptions {
  std::optional<std::uint64_t> deliveries_days;        // absent: every delivery stays
  std::optional<std::uint64_t> materializations_days;  // absent: every event stays
  std::chrono::system_clock::time_point now;           // taken once per command
};

struct LedgerPlan {
  std::vector<Delivery> kept_deliveries;  // those kept by age in ledger order, then the rescued
  std::vector<Event> kept_events;         // in log order
  std::uint64_t removed_deliveries = 0;
  std::uint64_t removed_events = 0;
  std::set<std::string> removed_delivery_ids;
  std::vector<bool> event_kept;  // one per event given, in log order
  // Why the deliveries ledger could not be read. A broken ledger is never planned as empty:
  // nothing of it is removed, and since the events its deliveries name are unknown, no event
  // is removed either.
  std::optional<std::string> deliveries_error;
};

// One report line of a planned ledger.
struct LedgerPrune {
  std::string category;  // "deliveries" or "materializations"
  std::uint64_t removed = 0;
  std::uint64_t kept = 0;
  std::string reason;
};

// The plan over given records (deliveries in ledger order, events in log order). Errors: a day
// count past the date range (retention_cutoff's text).
std::expected<LedgerPlan, std::string> plan_ledgers(const std::vector<Delivery>& deliveries,
                                                    const std::vector<Event>& events,
                                                    const Owners& owners,
                                                    const LedgerRetentionOptions& options);

// The plan over the workspace's ledgers and owners document: a missing ledger reads as empty,
// an unreadable owners document as one without rules, a broken deliveries ledger as
// LedgerPlan::deliveries_error.
std::expected<LedgerPlan, std::string> apply_retention(const std::filesystem::path& workspace,
                                                       const LedgerRetentionOptions& options);

// At most two lines, deliveries first, one per ledger whose option is set. A ledger that the
// plan cannot touch is reported with nothing removed and the reason "not pruned: {why}".
std::vector<LedgerPrune> ledger_prune_report(const LedgerRetentionOptions& options,
                                             const LedgerPlan& plan);

struct LedgerRetention {
  std::vector<LedgerPrune> report;
  std::set<std::string> referenced_run_ids;  // named by the kept events and deliveries
};

// apply_retention, its report, and the run ids the entries that stay still name (so that the
// run records they point at are kept).
std::expected<LedgerRetention, std::string> plan_ledger_retention(
    const std::filesystem::path& workspace, const LedgerRetentionOptions& options);

// The reason texts of the two ledgers for a day count.
std::string deliveries_retention_reason(std::uint64_t days);
std::string materializations_retention_reason(std::uint64_t days);

}  // namespace sorbel
