/*
 * Works out which parameters a consumer pipeline gets when a producer's partition is delivered to
 * it. Both documents must declare the same partitioning; the key is then planned again through
 * plan_partitions, and the matching window's parameters are filtered by what the consumer
 * declares. Every mismatch or failure on the way gives an empty map, not an error.
 */
#include "engine/incremental/delivery_partitions.h"

#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/incremental/partition_plan.h"

namespace sorbel {

namespace {

// The index test must come first, because std::get throws when `b` holds the other alternative.
bool same_partition_def(const PartitionDef& a, const PartitionDef& b) {
  if (a.index() != b.index()) return false;
  if (const auto* ta = std::get_if<TimePartition>(&a)) {
    const auto& tb = std::get<TimePartition>(b);
    return ta->cadence == tb.cadence && ta->timezone == tb.timezone && ta->parameterStart == tb.parameterStart &&
           ta->parameterEnd == tb.parameterEnd;
  }
  const auto& sa = std::get<StaticPartition>(a);
  const auto& sb = std::get<StaticPartition>(b);
  return sa.keys == sb.keys && sa.parameter == sb.parameter;
}

// A definition that cannot be read counts the same as none declared.
std::optional<PartitionDef> declared_partition(const Json& document) {
  auto def = deserialize_partition_def(document);
  if (!def || !*def) return std::nullopt;
  return **def;
}

}  // namespace

std::map<std::string, std::string> delivery_partition_parameters(const Json& producer_document,
                                                                 const Json& consumer_document,
                                                                 std::string_view partition_key) {
  std::map<std::string, std::string> out;
  std::optional<PartitionDef> producer = declared_partition(producer_document);
  std::optional<PartitionDef> consumer = declared_partition(consumer_document);
  // A key names the same window on both sides only if the definitions agree.
  if (!producer || !consumer || !same_partition_def(*producer, *consumer)) return out;

  const std::string key(trim_view(partition_key));
  std::expected<std::vector<PlannedPartition>, std::string> windows;
  if (std::holds_alternative<StaticPartition>(*consumer)) {
    windows = plan_partitions(*consumer, key, key);
  } else {
    // Planning needs full dates: "2024-03-05T07" becomes "2024-03-05", "2024-03" becomes
    // "2024-03-01" and "2024" becomes "2024-01-01".
    std::string day = key.substr(0, key.find('T'));
    if (day.size() == 7) day = fmt::format("{}-01", day);
    else if (day.size() == 4) day = fmt::format("{}-01-01", day);
    windows = plan_partitions(*consumer, day, day);
  }
  if (!windows) return out;

  const Json* declared = nullptr;
  if (consumer_document.is_object()) {
    auto it = consumer_document.find("parameters");
    if (it != consumer_document.end() && it->is_object()) declared = &*it;
  }
  if (declared == nullptr) return out;
  for (const PlannedPartition& window : *windows) {
    // One day can hold many windows, as with an hourly cadence, so the exact key decides.
    if (window.key != key) continue;
    for (const auto& [name, value] : window.params)
      if (declared->contains(name)) out[name] = value;
    break;
  }
  return out;
}

}  // namespace sorbel
