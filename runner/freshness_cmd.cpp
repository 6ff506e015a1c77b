// `freshness`: for every asset the workspace knows, whether it was written recently enough by
// the limits of owners.json; exit 1 when any asset is stale.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/orchestration/freshness_evaluation.h"
#include "engine/lineage/owners.h"
#include "runner/commands.h"

namespace sorbel {

int run_freshness_command(const Args& args) {
  std::filesystem::path workspace = ".";
  bool json = false;
  bool only_stale = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--workspace") {
      if (i + 1 < args.size()) workspace = args[++i];
    } else if (a == "--json") {
      json = true;
    } else if (a == "--stale") {
      only_stale = true;
    } else {
      std::fputs(fmt::format("sorbel-runner freshness: unknown argument {}\n", a).c_str(), stderr);
      return 2;
    }
  }

  // The evaluation reads a broken owners.json as no rules at all, which would show every asset
  // as unknown and pass; the reason is said so that a typo does not pass unnoticed.
  if (auto owners = load_owners(workspace); !owners)
    std::fputs(fmt::format("sorbel: {}; every asset is shown without an owner rule\n", owners.error()).c_str(), stderr);
  std::vector<AssetFreshness> results = evaluate_freshness(workspace, std::chrono::system_clock::now());
  if (only_stale) std::erase_if(results, [](const AssetFreshness& r) { return r.state != FreshnessState::Stale; });
  const std::size_t stale = stale_asset_ids(results).size();

  if (json) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["schemaVersion"] = 1;
    doc["command"] = "freshness";
    doc["stale"] = stale;
    doc["assets"] = nlohmann::ordered_json::array();
    for (const AssetFreshness& r : results) doc["assets"].push_back(asset_freshness_to_value(r));
    std::printf("%s\n", doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  } else {
    std::string out = fmt::format("{:<40} {:<8} {:<10} {:<10} owner\n", "asset", "state", "age", "limit");
    for (const AssetFreshness& r : results) {
      out += fmt::format("{:<40} {:<8} {:<10} {:<10} {}\n", r.asset, freshness_state_name(r.state),
                         r.ageSeconds ? fmt::format("{}h", *r.ageSeconds / 3600) : std::string("never"),
                         r.maximumAge.value_or("-"), r.owner.value_or("-"));
    }
    out += fmt::format("\n{} asset(s), {} stale\n", results.size(), stale);
    std::fputs(out.c_str(), stdout);
  }
  return stale > 0 ? 1 : 0;
}

}  // namespace sorbel
