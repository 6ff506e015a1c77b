#pragma once
// The `freshness` command's work: every asset the workspace knows evaluated against the limits
// of owners.json, optionally only the stale ones, as JSON or as a text table.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/orchestration/freshness/freshness_evaluation.h"

namespace sorbel {

struct FreshnessReport {
  std::vector<AssetFreshness> assets;  // evaluate_freshness's order
  std::size_t stale = 0;               // stale entries among `assets`
  // Set when owners.json cannot be loaded: the evaluation then reads it as no rules at all,
  // which shows every asset as unknown and passes, so the reason is to be shown ("sorbel: {};
  // every asset is shown without an owner rule").
  std::optional<std::string> owners_warning;
  // Why a schedule could not decide an asset that waits for it (a schedules.json that does not
  // load, a cron text or zone that does not read): such assets show as unknown, so each cause
  // is to be shown, one line each.
  std::vector<std::string> schedule_warnings;
};

// Evaluates the workspace at `now`; with `only_stale` the other assets are left out. Never
// fails.
FreshnessReport freshness_report(const std::filesystem::path& workspace,
                                 std::chrono::system_clock::time_point now, bool only_stale);

// {"schemaVersion": 1, "command": "freshness", "stale": n, "assets": [...]}, indented by two
// spaces, with a closing line break.
std::string freshness_report_json(const FreshnessReport& report);
// A table (asset, state, age in whole hours or "never", limit, owner) and a closing count line
// "{n} asset(s), {m} stale". Each line ends in a line break.
std::string freshness_report_text(const FreshnessReport& report);

}  // namespace sorbel
