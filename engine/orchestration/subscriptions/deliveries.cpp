/*
 * Turns the delivery ledger file into a map and back. Reading checks the file's presence and size,
 * then parses it through a field table; writing builds the whole text and hands it to the shared
 * file replacement. update_deliveries joins the two under a store lock, so that load, change and
 * save act as one step for writers that take the same lock. The read functions take no lock
 * themselves, and they differ in how they report a broken file.
 */
#include "engine/orchestration/subscriptions/deliveries.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/doc/text_record_reader.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/orchestration/store_file.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

using json_internal::FieldDef;
using json_internal::JsonReadError;
using json_internal::JsonTextReader;

// 64 << 20 is 67,108,864 bytes; a file of exactly that size is still accepted.
constexpr std::uintmax_t kMaxLedgerBytes = 64u << 20;

struct DeliveryRules {
  static constexpr std::string_view kName = "Delivery";
  // The position of a name here is the index that read_delivery switches on, so a field added or
  // moved must change in both places. The members that deliveries_text may leave out are all
  // flagged false, which lets its own output be read back.
  static constexpr std::array<FieldDef, 11> kFields{{{"deliveryId", true},
                                                     {"subscriptionId", true},
                                                     {"eventId", true},
                                                     {"pipelineId", true},
                                                     {"state", true},
                                                     {"attempts", false},
                                                     {"lastError", false},
                                                     {"runId", false},
                                                     {"at", true},
                                                     {"parameters", false},
                                                     {"parameterError", false}}};
};

// Accepts exactly the words that delivery_state_word writes. A new state needs a branch here as
// well as there, or a saved ledger could not be read again.
DeliveryState read_state(JsonTextReader& r) {
  std::string word = r.deserialize_str("a string");
  if (word == "pending") return DeliveryState::Pending;
  if (word == "delivered") return DeliveryState::Delivered;
  if (word == "failed") return DeliveryState::Failed;
  throw JsonReadError{"unknown variant `" + word + "`, expected one of `pending`, `delivered`, `failed`"};
}

Delivery read_delivery(JsonTextReader& r) {
  Delivery d;
  // The callback gets a field's index in kFields and must consume that field's value from the
  // reader. Members that are absent from the text keep the defaults of Delivery, such as 0
  // attempts and no parameters.
  json_internal::read_record<DeliveryRules>(r, [&](std::size_t i) {
    switch (i) {
      case 0: d.deliveryId = r.deserialize_str("a string"); break;
      case 1: d.subscriptionId = r.deserialize_str("a string"); break;
      case 2: d.eventId = r.deserialize_str("a string"); break;
      case 3: d.pipelineId = r.deserialize_str("a string"); break;
      case 4: d.state = read_state(r); break;
      // The limit given to the reader is the largest 32-bit value, matching the field that the
      // result is narrowed to.
      case 5: d.attempts = static_cast<std::uint32_t>(json_internal::read_unsigned(r, UINT32_MAX, "u32")); break;
      case 6: d.lastError = json_internal::read_opt_str(r); break;
      case 7: d.runId = json_internal::read_opt_str(r); break;
      case 8: d.at = r.deserialize_str("a string"); break;
      case 9: d.parameters = json_internal::read_string_map(r); break;
      case 10: d.parameterError = json_internal::read_opt_str(r); break;
    }
  });
  return d;
}

DeliveryLedger read_ledger(JsonTextReader& r) {
  DeliveryLedger out;
  // A key given twice: the later entry wins.
  json_internal::read_map(r, [&](const std::string& key) { out[key] = read_delivery(r); });
  return out;
}

}  // namespace

const char* delivery_state_word(DeliveryState state) {
  switch (state) {
    case DeliveryState::Pending: return "pending";
    case DeliveryState::Delivered: return "delivered";
    case DeliveryState::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, since each of the three returns above.
  return "pending";
}

fs::path deliveries_path(const fs::path& workspace) { return workspace / ".sorbel" / "deliveries.json"; }

std::expected<DeliveryLedger, std::string> read_deliveries(const fs::path& workspace) {
  const fs::path path = deliveries_path(workspace);
  struct stat st {};
  // Only a missing file is an empty ledger. A permission error, for instance, must come back as an
  // error, because a writer that took it for empty would save over the existing entries.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DeliveryLedger{};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // The size is checked before the text is loaded, so an oversized ledger is refused without being
  // read into memory.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxLedgerBytes)
    return std::unexpected(std::string("the ledger is larger than 64 MiB"));
  auto text = read_utf8_text_file(path);
  if (!text) return std::unexpected(text.error().reason);
  return json_internal::read_whole_text<DeliveryLedger>(*text, read_ledger);
}

std::expected<DeliveryLedger, std::string> read_delivery_ledger(const fs::path& workspace) {
  auto ledger = read_deliveries(workspace);
  if (!ledger) return std::unexpected(fmt::format("{}: {}", deliveries_path(workspace).string(), ledger.error()));
  return ledger;
}

// Drops the reason for a failure, so its result cannot tell a broken ledger from an empty one. It
// suits display, not a load that leads to a save or decides what is still to be delivered.
DeliveryLedger load_deliveries(const fs::path& workspace) {
  return read_deliveries(workspace).value_or(DeliveryLedger{});
}

std::string deliveries_text(const DeliveryLedger& ledger) {
  Json doc = Json::object();
  for (const auto& [id, d] : ledger) {
    Json e = Json::object();
    e["deliveryId"] = d.deliveryId;
    e["subscriptionId"] = d.subscriptionId;
    e["eventId"] = d.eventId;
    e["pipelineId"] = d.pipelineId;
    e["state"] = delivery_state_word(d.state);
    e["attempts"] = d.attempts;
    if (d.lastError) e["lastError"] = *d.lastError;
    if (d.runId) e["runId"] = *d.runId;
    e["at"] = d.at;
    if (!d.parameters.empty()) {
      Json p = Json::object();
      for (const auto& [k, v] : d.parameters) p[k] = v;
      e["parameters"] = std::move(p);
    }
    if (d.parameterError) e["parameterError"] = *d.parameterError;
    doc[id] = std::move(e);
  }
  // With the replace handler, invalid UTF-8 in a string, such as an error message, becomes the
  // replacement character; the default handler would throw and the ledger would not be saved.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, std::string> save_deliveries(const fs::path& workspace, const DeliveryLedger& ledger) {
  return replace_store_file(deliveries_path(workspace), deliveries_text(ledger), /*sync=*/true);
}

std::expected<void, std::string> update_deliveries(const fs::path& workspace,
                                                   const std::function<void(DeliveryLedger&)>& change) {
  // Taken before the read and kept until the function returns, so another holder of this lock
  // cannot save between the load and the save and have its entries overwritten.
  auto lock = acquire_store_lock(workspace, "deliveries");
  if (!lock) return std::unexpected(lock.error().message());
  // A ledger that cannot be read is never replaced: its entries are what keeps each
  // publication from being delivered twice.
  auto ledger = read_delivery_ledger(workspace);
  if (!ledger) return std::unexpected(ledger.error());
  // The callback runs with the lock held and edits the map in place. If it throws, the save is
  // skipped and the file stays as it was.
  change(*ledger);
  return save_deliveries(workspace, *ledger);
}

}  // namespace sorbel
