/*
 * Builds the output of the deliveries command and carries out its retry. The status functions work
 * on a ledger passed in and share one count by state, while the retry edits the ledger file
 * through update_deliveries. Its count is then turned into a message for the user.
 */
#include "engine/orchestration/subscriptions/deliveries_command.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sorbel {

namespace {

std::map<std::string, std::uint64_t> delivery_state_counts(const DeliveryLedger& ledger) {
  std::map<std::string, std::uint64_t> counts;
  // A missing key starts at zero, so one pending and two failed entries give failed 2, pending 1
  // and no delivered key.
  for (const auto& [id, d] : ledger) ++counts[delivery_state_word(d.state)];
  return counts;
}

}  // namespace

std::string deliveries_status_json(const DeliveryLedger& ledger) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["schemaVersion"] = 1;
  doc["command"] = "deliveries.status";
  doc["counts"] = nlohmann::ordered_json::object();
  for (const auto& [state, n] : delivery_state_counts(ledger)) doc["counts"][state] = n;
  // The ledger file's own form of each entry, in id order.
  auto entries = nlohmann::ordered_json::parse(deliveries_text(ledger));
  doc["deliveries"] = nlohmann::ordered_json::array();
  for (auto& [id, entry] : entries.items()) doc["deliveries"].push_back(std::move(entry));
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string deliveries_status_text(const DeliveryLedger& ledger) {
  std::string out;
  // The word is padded to ten columns, so "failed" gets four spaces before the separating one and
  // the counts line up.
  for (const auto& [state, n] : delivery_state_counts(ledger)) out += fmt::format("{:<10} {}\n", state, n);
  for (const auto& [id, d] : ledger) {
    if (d.state != DeliveryState::Failed) continue;
    out += fmt::format("  FAILED  {:<16} {:<16} {}\n", d.subscriptionId, d.pipelineId,
                       d.lastError.value_or("no reason recorded"));
  }
  if (ledger.empty()) out += "no deliveries recorded\n";
  return out;
}

std::expected<std::uint64_t, std::string> retry_failed_deliveries(const std::filesystem::path& workspace,
                                                                  const std::vector<std::string>& ids) {
  std::uint64_t removed = 0;
  auto updated = update_deliveries(workspace, [&](DeliveryLedger& ledger) {
    // Erasing the record is what makes the retry happen: the pump skips an event whose delivery id
    // is in the ledger. Pending and delivered entries stay even when their id is named.
    removed = std::erase_if(ledger, [&](const auto& entry) {
      const Delivery& d = entry.second;
      if (d.state != DeliveryState::Failed) return false;
      if (ids.empty()) return true;
      for (const std::string& id : ids)
        if (id == d.deliveryId || id == d.subscriptionId) return true;
      return false;
    });
  });
  // The count is set before the save, so it is returned only once the save has succeeded.
  if (!updated) return std::unexpected(updated.error());
  return removed;
}

std::string deliveries_retry_text(std::uint64_t removed) {
  if (removed == 0) return "no failed deliveries to retry\n";
  return fmt::format("{} delivery(ies) will be attempted again on the next tick\n", removed);
}

}  // namespace sorbel
