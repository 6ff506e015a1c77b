// `retention status|prune`: how much space the workspace's run artefacts take, and removing
// old ones within the limits given on the command line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/maintenance/retention_report.h"
#include "engine/maintenance/workspace_retention.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr const char* kRetentionUsage =
    "usage: sorbel-runner retention status|prune [--workspace DIR] [--json] [--dry-run] "
    "[--cache-days N] [--logs-days N] [--receipts-keep N] [--materializations-days N] "
    "[--deliveries-days N]\n";


void retention_print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void retention_eprint(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int retention_status_output(const std::string& ws, bool json,
                            std::chrono::system_clock::time_point now) {
  const std::vector<CategoryUse> uses = retention_status(ws, now);
  retention_print(json ? retention_status_json(uses) : retention_status_text(uses));
  return 0;
}

int retention_prune_output(const std::string& ws, bool json, bool dry_run,
                           const RetentionLimits& limits) {
  auto plan = plan_retention_prune(ws, limits);
  if (!plan) {
    retention_eprint(fmt::format("sorbel-runner retention: {}\n", plan.error()));
    return 2;
  }
  // The plan is on screen before anything is deleted.
  if (!json) {
    retention_print(retention_plan_text(*plan, dry_run));
    std::fflush(stdout);
    if (dry_run) return 0;
  }
  PruneOutcome outcome = planned_prune_outcome(*plan);
  if (!dry_run) {
    outcome = apply_workspace_prune(ws, limits, *plan);
    retention_eprint(retention_failure_text(outcome));
  }
  retention_print(json ? retention_prune_json(*plan, outcome, dry_run)
                       : retention_pruned_text(outcome));
  return 0;
}

}  // namespace

int run_retention_command(const Args& args) {
  if (asks_for_help(args)) return print_usage(kRetentionUsage);
  std::span<const std::string> rest(args);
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
  limits.ledgers.now = std::chrono::system_clock::now();
  if (action == "status") return retention_status_output(workspace, json, limits.ledgers.now);
  if (action == "prune") return retention_prune_output(workspace, json, dry_run, limits);
  retention_eprint(kRetentionUsage);
  return 2;
}

}  // namespace sorbel
