/*
 * Builds one freshness report and renders it as JSON or as a table. freshness_report does all the
 * loading and evaluating and leaves plain data behind; both renderers read only that struct, so
 * they agree on rows and on the stale count.
 */
#include "engine/orchestration/freshness/freshness_command.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/lineage/owners.h"
#include "engine/orchestration/freshness/freshness_schedule.h"

namespace sorbel {

FreshnessReport freshness_report(const std::filesystem::path& workspace,
                                 std::chrono::system_clock::time_point now, bool only_stale) {
  FreshnessReport report;
  // Loaded here only for its error text. evaluate_freshness loads the owners again and silently
  // turns a failure into no rules.
  if (auto owners = load_owners(workspace); !owners)
    report.owners_warning = fmt::format("sorbel: {}; every asset is shown without an owner rule", owners.error());
  FreshnessOptions options;
  // Shared with the check's closure, which fills it while evaluate_freshness runs, so it can be
  // moved out only after that call.
  auto notes = std::make_shared<std::vector<std::string>>();
  options.schedule_check = producer_schedule_check(workspace, notes);
  report.assets = evaluate_freshness(workspace, now, options);
  report.schedule_warnings = std::move(*notes);
  if (only_stale)
    std::erase_if(report.assets, [](const AssetFreshness& r) { return r.state != FreshnessState::Stale; });
  report.stale = stale_asset_ids(report.assets).size();
  return report;
}

std::string freshness_report_json(const FreshnessReport& report) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schemaVersion"] = 1;
  doc["command"] = "freshness";
  doc["stale"] = report.stale;
  doc["assets"] = nlohmann::ordered_json::array();
  for (const AssetFreshness& r : report.assets) doc["assets"].push_back(asset_freshness_to_value(r));
  // The replace handler substitutes invalid UTF-8, for example in an asset name, where the default
  // handler would throw.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string freshness_report_text(const FreshnessReport& report) {
  std::string out = fmt::format("{:<40} {:<8} {:<10} {:<10} owner\n", "asset", "state", "age", "limit");
  for (const AssetFreshness& r : report.assets) {
    // Integer division drops the started hour: 7199 seconds shows as 1h. An entry without an age
    // shows "never".
    out += fmt::format("{:<40} {:<8} {:<10} {:<10} {}\n", r.asset, freshness_state_name(r.state),
                       r.ageSeconds ? fmt::format("{}h", *r.ageSeconds / 3600) : std::string("never"),
                       r.maximumAge.value_or("-"), r.owner.value_or("-"));
  }
  out += fmt::format("\n{} asset(s), {} stale\n", report.assets.size(), report.stale);
  return out;
}

}  // namespace sorbel
