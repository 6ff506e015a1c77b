/*
 * Works out which subscription deliveries and materialization events may leave their ledgers,
 * changing nothing but the plan it returns. apply_retention loads owners rules, events and
 * deliveries and hands them to plan_ledgers, which settles deliveries by age, then events, then
 * takes back deliveries whose event stayed. That order matters, since the later steps read the
 * sets the earlier ones filled. plan_ledger_retention turns the plan into report lines and the run
 * ids that kept entries still name.
 */
#include "engine/maintenance/ledger_retention.h"

#include <map>

#include <fmt/format.h>

#include "engine/maintenance/retention_files.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// A rule that sets neither a maximum age nor an expected schedule does not count as watching, so
// the last publication of such an asset can go by age.
bool asset_is_watched(const Owners& owners, const std::string& asset) {
  const OwnerRule* rule = find_owner_rule(owners.assets, asset);
  return rule && (rule->maximumAge || rule->expectedAfterSchedule);
}

}  // namespace

std::string deliveries_retention_reason(std::uint64_t days) {
  return fmt::format(
      "delivered more than {} days ago; pending and failed are kept, and so is anything whose "
      "publication is still on the log",
      days);
}

std::string materializations_retention_reason(std::uint64_t days) {
  return fmt::format(
      "published more than {} days ago, unreferenced, and superseded; a subscription can only "
      "replay what is still here, and the last publication of each asset is kept so freshness "
      "can still see it",
      days);
}

std::expected<LedgerPlan, std::string> plan_ledgers(const std::vector<Delivery>& deliveries,
                                                    const std::vector<Event>& events,
                                                    const Owners& owners,
                                                    const LedgerRetentionOptions& options) {
  LedgerPlan plan;
  std::optional<std::string> delivery_cutoff, event_cutoff;
  // Both cutoffs are worked out before any record is looked at, so a day count out of range gives
  // an error and no partial plan.
  if (options.deliveries_days) {
    auto c = retention_cutoff(*options.deliveries_days, options.now);
    if (!c) return std::unexpected(c.error());
    delivery_cutoff = std::move(*c);
  }
  if (options.materializations_days) {
    auto c = retention_cutoff(*options.materializations_days, options.now);
    if (!c) return std::unexpected(c.error());
    event_cutoff = std::move(*c);
  }

  // 1. Deliveries by age.
  std::vector<const Delivery*> set_aside;
  for (const Delivery& d : deliveries) {
    // Times are compared as text, which orders them by time only while both sides share one
    // fixed-width format. The test is strict: a delivery made exactly at the cutoff stays, as does
    // one with no time.
    if (delivery_cutoff && d.state == DeliveryState::Delivered && !d.at.empty() &&
        d.at < *delivery_cutoff)
      set_aside.push_back(&d);
    else
      plan.kept_deliveries.push_back(d);
  }
  // 2. Events the deliveries that stay refer to; 3. the last publication of watched assets.
  std::set<std::string> protected_ids;
  // Deliveries set aside do not protect their event here. Those brought back in step 5 need no
  // protection, because they return only when their event has already stayed.
  for (const Delivery& d : plan.kept_deliveries) protected_ids.insert(d.eventId);
  std::map<std::string, const Event*> latest;
  for (const Event& e : events)
    for (const std::string& asset : e.assets) {
      if (!asset_is_watched(owners, asset)) continue;
      auto [it, fresh] = latest.try_emplace(asset, &e);
      // On equal times the event earlier in the log remains the latest.
      if (!fresh && it->second->committedAt < e.committedAt) it->second = &e;
    }
  for (const auto& [asset, e] : latest) protected_ids.insert(e->eventId);
  // 4. Events by age.
  std::set<std::string> kept_event_ids;
  for (const Event& e : events) {
    const bool goes = event_cutoff && !e.committedAt.empty() && e.committedAt < *event_cutoff &&
                      !protected_ids.contains(e.eventId);
    // One flag is pushed per event, kept or not, so index i here matches event i of the log.
    plan.event_kept.push_back(!goes);
    if (goes) {
      ++plan.removed_events;
    } else {
      plan.kept_events.push_back(e);
      kept_event_ids.insert(e.eventId);
    }
  }
  // 5. A delivery whose publication is still on the log stays.
  for (const Delivery* d : set_aside) {
    // With 30 days for deliveries and 90 for events, a delivery made 40 days ago whose event is 41
    // days old is set aside, finds its event kept, and returns at the end of the list. Without an
    // event cutoff every event stays, so a delivery can go only if its event is already absent
    // from the log.
    if (kept_event_ids.contains(d->eventId)) {
      plan.kept_deliveries.push_back(*d);
    } else {
      ++plan.removed_deliveries;
      plan.removed_delivery_ids.insert(d->deliveryId);
    }
  }
  return plan;
}

std::expected<LedgerPlan, std::string> apply_retention(const fs::path& workspace,
                                                       const LedgerRetentionOptions& options) {
  const Owners owners = unwrap_owners_or_empty(load_owners(workspace));
  const std::vector<Event> events = read_materialization_events(workspace);
  auto ledger = read_deliveries(workspace);
  if (!ledger) {
    // Keep everything: plan over no deliveries and no event cutoff, then note why.
    LedgerRetentionOptions keep = options;
    keep.deliveries_days.reset();
    keep.materializations_days.reset();
    auto plan = plan_ledgers({}, events, owners, keep);
    if (!plan) return plan;
    // The day counts still have to be representable: a refusal must not depend on the ledger.
    if (auto checked = plan_ledgers({}, {}, owners, options); !checked)
      return std::unexpected(checked.error());
    plan->deliveries_error =
        fmt::format("{}: {}", deliveries_path(workspace).string(), ledger.error());
    return plan;
  }
  std::vector<Delivery> deliveries;
  deliveries.reserve(ledger->size());
  // The values are moved out of the ledger, so its entries must not be read after this loop.
  for (auto& [id, d] : *ledger) deliveries.push_back(std::move(d));
  return plan_ledgers(deliveries, events, owners, options);
}

std::vector<LedgerPrune> ledger_prune_report(const LedgerRetentionOptions& options,
                                             const LedgerPlan& plan) {
  std::vector<LedgerPrune> out;
  if (options.deliveries_days) {
    LedgerPrune p{"deliveries", plan.removed_deliveries, plan.kept_deliveries.size(),
                  deliveries_retention_reason(*options.deliveries_days)};
    if (plan.deliveries_error) p.reason = "not pruned: " + *plan.deliveries_error;
    out.push_back(std::move(p));
  }
  if (options.materializations_days) {
    LedgerPrune p{"materializations", plan.removed_events, plan.kept_events.size(),
                  materializations_retention_reason(*options.materializations_days)};
    // A broken deliveries ledger also changes this line, even when the deliveries option is not
    // set.
    if (plan.deliveries_error)
      p.reason = "not pruned: the deliveries ledger, which names the events it needs, cannot be "
                 "read: " + *plan.deliveries_error;
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<LedgerRetention, std::string> plan_ledger_retention(
    const fs::path& workspace, const LedgerRetentionOptions& options) {
  auto plan = apply_retention(workspace, options);
  if (!plan) return std::unexpected(plan.error());
  LedgerRetention out;
  out.report = ledger_prune_report(options, *plan);
  std::vector<std::optional<std::string>> delivery_runs;
  for (const Delivery& d : plan->kept_deliveries) delivery_runs.push_back(d.runId);
  out.referenced_run_ids = collect_referenced_run_ids(plan->kept_events, delivery_runs);
  return out;
}

}  // namespace sorbel
