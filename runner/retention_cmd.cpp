// `retention status|prune`: how much space the workspace's run artefacts take, and removing
// old ones within the limits given on the command line.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/text.h"
#include "engine/maintenance/retention_files.h"
#include "engine/maintenance/workspace_retention.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

// Parses the command line into a RetentionLimits and hands it to one of two actions, a status
// listing or a prune. Pruning has two phases: a plan is made and totalled first, and the same plan
// is then applied unless --dry-run was given. The clock is read once, after parsing, so the
// listing, the cutoff check and the plan work from one moment. Results go to stdout as a table or
// a single JSON document, while errors and the usage text go to stderr, which keeps the JSON
// readable by a program.
constexpr const char* kRetentionUsage =
    "usage: sorbel-runner retention status|prune [--workspace DIR] [--json] [--dry-run] "
    "[--cache-days N] [--logs-days N] [--receipts-keep N] [--materializations-days N] "
    "[--deliveries-days N]\n";


// Writes by length and without a format string, so a percent sign or a zero byte in a path comes
// out unchanged.
void retention_print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void retention_eprint(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

Json retention_ledgers_json(const std::vector<LedgerPrune>& ledgers) {
  // Started as an array so that no ledgers gives [] in the report; a default Json would give null.
  Json out = Json::array();
  for (const LedgerPrune& p : ledgers)
    out.push_back(
        Json{{"category", p.category}, {"removed", p.removed}, {"kept", p.kept}, {"reason", p.reason}});
  return out;
}

// Both forms are built from the same uses and differ in how they show a category without an age:
// JSON has null for oldestDays, the table has a dash.
int retention_status_output(const std::string& ws, bool json,
                            std::chrono::system_clock::time_point now) {
  const std::vector<CategoryUse> uses = retention_status(ws, now);
  if (json) {
    Json categories = Json::array();
    for (const CategoryUse& u : uses) {
      Json c = Json::object();
      c["category"] = u.category;
      c["files"] = u.files;
      c["bytes"] = u.bytes;
      c["oldestDays"] = u.oldestDays ? Json(*u.oldestDays) : Json(nullptr);
      categories.push_back(std::move(c));
    }
    Json doc = Json::object();
    doc["schemaVersion"] = 1;
    doc["command"] = "retention.status";
    doc["categories"] = std::move(categories);
    retention_print(json_to_pretty(doc) + "\n");
    return 0;
  }
  // The widths here must match those of the rows below, or the headings drift from their columns.
  // An age of 12 days shows as 12d.
  std::string out = fmt::format("{:<12} {:>10} {:>12}  oldest\n", "category", "files", "bytes");
  for (const CategoryUse& u : uses)
    out += fmt::format("{:<12} {:>10} {:>12}  {}\n", u.category, u.files, u.bytes,
                       u.oldestDays ? fmt::format("{}d", *u.oldestDays) : std::string("-"));
  retention_print(out);
  return 0;
}

// Text output comes in two parts, the plan before anything is deleted and the totals afterwards.
// JSON output is held back to the end so that stdout carries one document.
int retention_prune_output(const std::string& ws, bool json, bool dry_run,
                           const RetentionLimits& limits) {
  // A day count whose cutoff cannot be written as a date is refused before anything is touched.
  for (const auto& [flag, days] :
       {std::pair{"--materializations-days", limits.ledgers.materializations_days},
        std::pair{"--deliveries-days", limits.ledgers.deliveries_days}})
    if (days)
      if (auto cutoff = retention_cutoff(*days, limits.ledgers.now); !cutoff) {
        retention_eprint(fmt::format("sorbel-runner retention: {}: {}\n", flag, cutoff.error()));
        return 2;
      }
  // The plan decides what goes; when it cannot be made, the function returns 2 with nothing
  // applied.
  auto plan = plan_workspace_prune(ws, limits);
  if (!plan) {
    retention_eprint(fmt::format("sorbel-runner retention: {}\n", plan.error()));
    return 2;
  }
  std::uint64_t planned_bytes = 0;
  for (const Removal& r : plan->removals) planned_bytes += r.bytes;
  if (!json) {
    std::string out;
    for (const Removal& r : plan->removals)
      out += fmt::format("{:<10} {:>10}  {}  ({})\n", r.category, r.bytes, r.path.string(),
                         r.reason);
    out += fmt::format("\n{} file(s), {} bytes\n", plan->removals.size(), planned_bytes);
    for (const LedgerPrune& p : plan->ledgers)
      out += fmt::format("{:<10} {:>10} record(s), {} kept  ({})\n", p.category, p.removed,
                         p.kept, p.reason);
    if (dry_run) out += "dry run: nothing was deleted\n";
    retention_print(out);
    // Flushed before the deletion starts, so the list of what is about to go is already out if the
    // next step fails, and stands ahead of its messages.
    std::fflush(stdout);
    if (dry_run) return 0;
  }
  // These start as the planned figures, which is what a dry run reports in JSON. A real run
  // replaces all three with what the outcome says was done.
  std::uint64_t files = plan->removals.size(), bytes = planned_bytes;
  std::vector<LedgerPrune> ledgers = plan->ledgers;
  if (!dry_run) {
    PruneOutcome outcome = apply_workspace_prune(ws, limits, *plan);
    // Failures are told per category on stderr, and the report of what was removed still follows.
    for (const LedgerFailure& f : outcome.failures)
      retention_eprint(fmt::format("sorbel: retention: {} not pruned: {}\n", f.category, f.error));
    files = outcome.files;
    bytes = outcome.bytes;
    ledgers = std::move(outcome.ledgers);
  }
  if (json) {
    // The removals list comes from the plan even after a real run, whereas files and bytes are
    // then the outcome's, so the list length need not equal files.
    Json removals = Json::array();
    for (const Removal& r : plan->removals)
      removals.push_back(Json{{"path", r.path.string()},
                              {"category", r.category},
                              {"bytes", r.bytes},
                              {"reason", r.reason}});
    Json doc = Json::object();
    doc["schemaVersion"] = 1;
    doc["command"] = "retention.prune";
    doc["dryRun"] = dry_run;
    doc["files"] = files;
    doc["bytes"] = bytes;
    doc["removals"] = std::move(removals);
    doc["ledgers"] = retention_ledgers_json(ledgers);
    retention_print(json_to_pretty(doc) + "\n");
    return 0;
  }
  std::string out = fmt::format("removed {} file(s), {} bytes\n", files, bytes);
  // Ledgers that lost no records are left out here; the plan printed earlier has already shown
  // them with their kept count.
  for (const LedgerPrune& p : ledgers)
    if (p.removed > 0) out += fmt::format("removed {} {} record(s)\n", p.removed, p.category);
  retention_print(out);
  return 0;
}

}  // namespace

int run_retention_command(const Args& args) {
  std::span<const std::string> rest(args);
  // Skips the first two words. The minimum matters because subspan past the end is undefined: with
  // one word the offset is 1 and rest is empty, which leaves action empty and ends in the usage
  // text.
  rest = rest.subspan(std::min<std::size_t>(2, rest.size()));
  // The first word is the action, even when it looks like a flag.
  std::string action;
  if (!rest.empty()) {
    action = rest.front();
    rest = rest.subspan(1);
  }
  std::string workspace = ".";
  bool json = false, dry_run = false;
  RetentionLimits limits;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // Takes the next word as the option's value and moves i onto it, so the loop's own step passes
    // over it. With --cache-days 30 --json, i goes from 0 to 1 here and the loop goes on at 2. At
    // the end of the list i stays put and nothing is returned.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= rest.size()) return std::nullopt;
      return rest[++i];
    };
    const auto count = [&] {
      auto v = value();
      return v ? parse_unsigned_decimal(*v) : std::nullopt;
    };
    if (a == "--workspace") {
      if (auto v = value()) workspace = *v;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--dry-run") {
      dry_run = true;
    } else if (a == "--cache-days") {
      limits.cache_days = count();
    } else if (a == "--logs-days") {
      limits.logs_days = count();
    } else if (a == "--receipts-keep") {
      limits.receipts_keep = count();
    } else if (a == "--materializations-days") {
      limits.ledgers.materializations_days = count();
    } else if (a == "--deliveries-days") {
      limits.ledgers.deliveries_days = count();
    } else {
      retention_eprint(fmt::format("sorbel-runner retention: unknown argument {}\n", a));
      return 2;
    }
  }
  // Set before either action runs, because the cutoff check in the prune compares against this
  // time.
  limits.ledgers.now = std::chrono::system_clock::now();
  // Status takes the same options as prune but uses just the workspace, the JSON switch and the
  // time.
  if (action == "status") return retention_status_output(workspace, json, limits.ledgers.now);
  if (action == "prune") return retention_prune_output(workspace, json, dry_run, limits);
  retention_eprint(kRetentionUsage);
  return 2;
}

}  // namespace sorbel
