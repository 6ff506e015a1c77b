#pragma once
// The delivery ledger `<workspace>/.sorbel/deliveries.json`: one entry per (subscription,
// materialization event) pair that has been acted on, keyed by its delivery id. Writers hold
// the store lock "deliveries" around load, change and save.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace sorbel {

enum class DeliveryState { Pending, Delivered, Failed };

// "pending", "delivered", "failed".
const char* delivery_state_word(DeliveryState state);

struct Delivery {
  std::string deliveryId;  // "dlv-" and 16 lower-case hex digits
  std::string subscriptionId;
  std::string eventId;
  std::string pipelineId;  // the consumer
  DeliveryState state = DeliveryState::Pending;
  std::uint32_t attempts = 0;
  std::optional<std::string> lastError;
  std::optional<std::string> runId;
  std::string at;  // RFC 3339, UTC, "+00:00"
  std::map<std::string, std::string> parameters;
  std::optional<std::string> parameterError;
  bool operator==(const Delivery&) const = default;
};

// Delivery id -> delivery, in id order.
using DeliveryLedger = std::map<std::string, Delivery>;

std::filesystem::path deliveries_path(const std::filesystem::path& workspace);

// The ledger, telling a broken file from an empty one: a missing file is the empty ledger; a
// file that cannot be read (or passes 64 MiB) or is not a ledger gives its reason. A writer
// that would replace the file must not go on from a broken one: its entries would be lost.
std::expected<DeliveryLedger, std::string> read_deliveries(const std::filesystem::path& workspace);
// read_deliveries with the reason prefixed by the file's path: "{path}: {reason}".
std::expected<DeliveryLedger, std::string> read_delivery_ledger(const std::filesystem::path& workspace);
// The ledger; empty when the file is missing, unreadable or broken. Never fails.
DeliveryLedger load_deliveries(const std::filesystem::path& workspace);

// The file's text: one object keyed by id in ascending order, two-space indentation, optional
// members left out when absent and `parameters` when empty, no trailing line break.
std::string deliveries_text(const DeliveryLedger& ledger);
// Replaces the whole file (through a new file and a rename). Error: the system's reason.
std::expected<void, std::string> save_deliveries(const std::filesystem::path& workspace,
                                                 const DeliveryLedger& ledger);

// Under the store lock "deliveries": reads the ledger (read_delivery_ledger), applies `change`
// and saves the result, also when nothing changed. Errors: the lock's message,
// read_delivery_ledger's text (the file is then left as it is), save_deliveries' text.
std::expected<void, std::string> update_deliveries(const std::filesystem::path& workspace,
                                                   const std::function<void(DeliveryLedger&)>& change);

}  // namespace sorbel
