#pragma once
// The `deliveries` command's work: what the subscription pump owes, delivered and failed, as
// JSON or text, and making failed deliveries owed again by removing their records. A delivered
// publication is never made owed again: that is the duplicate run the delivery id exists to
// prevent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/orchestration/subscriptions/deliveries.h"

namespace sorbel {

// {"schemaVersion": 1, "command": "deliveries.status", "counts": {state: n} (states in byte
// order, only those present), "deliveries": [each entry in the ledger file's own form, in id
// order]}, indented by two spaces, with a closing line break.
std::string deliveries_status_json(const DeliveryLedger& ledger);
// A "{state} {n}" line per state present, a "  FAILED ..." line per failed delivery (its
// subscription, consumer and last error), "no deliveries recorded" for an empty ledger. Each
// line ends in a line break.
std::string deliveries_status_text(const DeliveryLedger& ledger);

// Removes the failed deliveries (only those whose delivery id or subscription id is among `ids`
// when it is not empty) so that the pump owes them again, and returns how many were removed.
// Errors: update_deliveries' texts.
std::expected<std::uint64_t, std::string> retry_failed_deliveries(const std::filesystem::path& workspace,
                                                                  const std::vector<std::string>& ids);

// "no failed deliveries to retry" or "{n} delivery(ies) will be attempted again on the next
// tick", with a closing line break.
std::string deliveries_retry_text(std::uint64_t removed);

}  // namespace sorbel
