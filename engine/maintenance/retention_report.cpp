/*
 * Turns category sizes, a prune plan and a prune outcome into the strings a caller prints, and
 * checks the ledger day counts before handing over to the planner. The text and JSON functions
 * read nothing but their arguments and keep no state between calls. For a dry run the outcome is
 * derived from the plan itself, so a dry run and a real prune go through the same JSON function.
 */
#include "engine/maintenance/retention_report.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/maintenance/retention_files.h"

namespace sorbel {

namespace {

// Starts from an explicit array so that no ledgers come out as [] and not as null.
Json retention_ledgers_json(const std::vector<LedgerPrune>& ledgers) {
  Json out = Json::array();
  for (const LedgerPrune& p : ledgers)
    out.push_back(
        Json{{"category", p.category}, {"removed", p.removed}, {"kept", p.kept}, {"reason", p.reason}});
  return out;
}

// Adds the sizes recorded while planning and does not look at the files again; a lake file whose
// size could not be read was planned with 0 bytes.
std::uint64_t retention_planned_bytes(const PrunePlan& plan) {
  std::uint64_t bytes = 0;
  for (const Removal& r : plan.removals) bytes += r.bytes;
  return bytes;
}

}  // namespace

std::string retention_status_text(const std::vector<CategoryUse>& uses) {
  // The widths 12, 10 and 12 must match those of the row format below, or the columns drift apart.
  std::string out = fmt::format("{:<12} {:>10} {:>12}  oldest\n", "category", "files", "bytes");
  for (const CategoryUse& u : uses)
    out += fmt::format("{:<12} {:>10} {:>12}  {}\n", u.category, u.files, u.bytes,
                       u.oldestDays ? fmt::format("{}d", *u.oldestDays) : std::string("-"));
  return out;
}

std::string retention_status_json(const std::vector<CategoryUse>& uses) {
  Json categories = Json::array();
  for (const CategoryUse& u : uses) {
    Json c = Json::object();
    c["category"] = u.category;
    c["files"] = u.files;
    c["bytes"] = u.bytes;
    // The key stays present as null when no age is known, as for an empty category, which keeps
    // that apart from 0, a file less than a day old.
    c["oldestDays"] = u.oldestDays ? Json(*u.oldestDays) : Json(nullptr);
    categories.push_back(std::move(c));
  }
  Json doc = Json::object();
  doc["schemaVersion"] = 1;
  doc["command"] = "retention.status";
  doc["categories"] = std::move(categories);
  return json_to_pretty(doc) + "\n";
}

std::expected<PrunePlan, std::string> plan_retention_prune(const std::filesystem::path& workspace,
                                                           const RetentionLimits& limits) {
  // Materializations are checked first, so when both counts are bad only that flag is named. A
  // limit that is not set is skipped.
  for (const auto& [flag, days] :
       {std::pair{"--materializations-days", limits.ledgers.materializations_days},
        std::pair{"--deliveries-days", limits.ledgers.deliveries_days}})
    if (days)
      if (auto cutoff = retention_cutoff(*days, limits.ledgers.now); !cutoff)
        return std::unexpected(fmt::format("{}: {}", flag, cutoff.error()));
  return plan_workspace_prune(workspace, limits);
}

// A real prune can report less, since apply_workspace_prune counts only the files it managed to
// remove. The failures stay empty here.
PruneOutcome planned_prune_outcome(const PrunePlan& plan) {
  PruneOutcome outcome;
  outcome.files = plan.removals.size();
  outcome.bytes = retention_planned_bytes(plan);
  outcome.ledgers = plan.ledgers;
  return outcome;
}

std::string retention_plan_text(const PrunePlan& plan, bool dry_run) {
  std::string out;
  for (const Removal& r : plan.removals)
    out += fmt::format("{:<10} {:>10}  {}  ({})\n", r.category, r.bytes, r.path.string(), r.reason);
  out += fmt::format("\n{} file(s), {} bytes\n", plan.removals.size(),
                     retention_planned_bytes(plan));
  for (const LedgerPrune& p : plan.ledgers)
    out += fmt::format("{:<10} {:>10} record(s), {} kept  ({})\n", p.category, p.removed, p.kept,
                       p.reason);
  if (dry_run) out += "dry run: nothing was deleted\n";
  return out;
}

std::string retention_failure_text(const PruneOutcome& outcome) {
  std::string out;
  for (const LedgerFailure& f : outcome.failures)
    out += fmt::format("sorbel: retention: {} not pruned: {}\n", f.category, f.error);
  return out;
}

std::string retention_pruned_text(const PruneOutcome& outcome) {
  std::string out = fmt::format("removed {} file(s), {} bytes\n", outcome.files, outcome.bytes);
  // A ledger that could not be pruned has its removed count set to 0, so it prints nothing here;
  // retention_failure_text reports it.
  for (const LedgerPrune& p : outcome.ledgers)
    if (p.removed > 0) out += fmt::format("removed {} {} record(s)\n", p.removed, p.category);
  return out;
}

std::string retention_prune_json(const PrunePlan& plan, const PruneOutcome& outcome,
                                 bool dry_run) {
  Json removals = Json::array();
  for (const Removal& r : plan.removals)
    removals.push_back(Json{{"path", r.path.string()},
                            {"category", r.category},
                            {"bytes", r.bytes},
                            {"reason", r.reason}});
  Json doc = Json::object();
  doc["schemaVersion"] = 1;
  doc["command"] = "retention.prune";
  doc["dryRun"] = dry_run;
  // Totals come from the outcome but the removals from the plan: with five files planned and one
  // not removed, this says 4 while the list holds 5.
  doc["files"] = outcome.files;
  doc["bytes"] = outcome.bytes;
  doc["removals"] = std::move(removals);
  doc["ledgers"] = retention_ledgers_json(outcome.ledgers);
  return json_to_pretty(doc) + "\n";
}

}  // namespace sorbel
