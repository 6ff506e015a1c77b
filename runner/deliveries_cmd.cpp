// `deliveries status|retry`: what the subscription pump owes, delivered and failed, and making
// failed deliveries owed again by removing their records.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/exec/store_lock.h"
#include "engine/orchestration/deliveries.h"
#include "runner/commands.h"

namespace sorbel {

namespace {

constexpr std::string_view kDeliveriesUsage =
    "usage: sorbel-runner deliveries status|retry [--workspace DIR] [--json] [--id ID]\n"
    "                 \n"
    "                 status  what the subscription pump owes, delivered and failed\n"
    "                 retry   make failed deliveries owed again. A DELIVERED publication is\n"
    "                         never re-delivered - that is the duplicate run the delivery id\n"
    "                         exists to prevent. --id names a subscription or a delivery.\n";

void print_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// A ledger that exists but cannot be read is named rather than shown (or rewritten) as empty:
// its entries are what keeps each publication from being delivered twice.
std::expected<DeliveryLedger, std::string> read_ledger_or_name_it(const std::filesystem::path& ws) {
  auto ledger = read_deliveries(ws);
  if (!ledger) return std::unexpected(fmt::format("{}: {}", deliveries_path(ws).string(), ledger.error()));
  return ledger;
}

int print_delivery_status(const DeliveryLedger& ledger, bool json) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [id, d] : ledger) ++counts[delivery_state_word(d.state)];
  if (json) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["schemaVersion"] = 1;
    doc["command"] = "deliveries.status";
    doc["counts"] = nlohmann::ordered_json::object();
    for (const auto& [state, n] : counts) doc["counts"][state] = n;
    // The ledger file's own form of each entry, in id order.
    auto entries = nlohmann::ordered_json::parse(deliveries_text(ledger));
    doc["deliveries"] = nlohmann::ordered_json::array();
    for (auto& [id, entry] : entries.items()) doc["deliveries"].push_back(std::move(entry));
    std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
    return 0;
  }
  std::string out;
  for (const auto& [state, n] : counts) out += fmt::format("{:<10} {}\n", state, n);
  for (const auto& [id, d] : ledger) {
    if (d.state != DeliveryState::Failed) continue;
    out += fmt::format("  FAILED  {:<16} {:<16} {}\n", d.subscriptionId, d.pipelineId,
                       d.lastError.value_or("no reason recorded"));
  }
  if (ledger.empty()) out += "no deliveries recorded\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

int retry_failed_deliveries(const std::filesystem::path& ws, const std::vector<std::string>& ids) {
  auto lock = acquire_store_lock(ws, "deliveries");
  if (!lock) {
    print_err(fmt::format("sorbel-runner deliveries retry: {}\n", lock.error().message()));
    return 2;
  }
  auto ledger = read_ledger_or_name_it(ws);
  if (!ledger) {
    print_err(fmt::format("sorbel-runner deliveries retry: {}\n", ledger.error()));
    return 2;
  }
  std::uint64_t removed = 0;
  for (auto it = ledger->begin(); it != ledger->end();) {
    const Delivery& d = it->second;
    bool selected = d.state == DeliveryState::Failed;
    if (selected && !ids.empty()) {
      selected = false;
      for (const std::string& id : ids) selected = selected || id == d.deliveryId || id == d.subscriptionId;
    }
    if (selected) {
      it = ledger->erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (auto saved = save_deliveries(ws, *ledger); !saved) {
    print_err(fmt::format("sorbel-runner deliveries retry: {}\n", saved.error()));
    return 2;
  }
  if (removed == 0)
    std::fputs("no failed deliveries to retry\n", stdout);
  else
    std::printf("%llu delivery(ies) will be attempted again on the next tick\n",
                static_cast<unsigned long long>(removed));
  return 0;
}

}  // namespace

int run_deliveries_command(const Args& args) {
  const std::string verb = args.size() > 2 ? args[2] : std::string();
  std::filesystem::path workspace = ".";
  bool json = false;
  std::vector<std::string> ids;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--workspace") {
      if (i + 1 < args.size()) workspace = args[++i];
    } else if (a == "--json") {
      json = true;
    } else if (a == "--id") {
      if (i + 1 < args.size()) ids.push_back(args[++i]);
    } else {
      print_err(fmt::format("sorbel-runner deliveries: unknown argument {}\n", a));
      return 2;
    }
  }
  if (verb != "status" && verb != "retry") {
    std::fwrite(kDeliveriesUsage.data(), 1, kDeliveriesUsage.size(), stderr);
    return 2;
  }
  if (verb == "retry") return retry_failed_deliveries(workspace, ids);
  auto ledger = read_ledger_or_name_it(workspace);
  if (!ledger) {
    print_err(fmt::format("sorbel-runner deliveries status: {}\n", ledger.error()));
    return 2;
  }
  return print_delivery_status(*ledger, json);
}

}  // namespace sorbel
