/*
 * Reads a pipeline's `sequence` JSON block into a SequenceDef and brings sequence keys to one
 * spelling. Reading stops at the first problem and returns its text: the string members come
 * first, then the order, then the continuity flag. The baseline is rewritten last, because its
 * canonical form depends on the order. Members not named here are ignored.
 */
#include "engine/incremental/sequence_def.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sorbel {

namespace {

std::expected<SequenceOrder, std::string> read_sequence_order(const Json& block) {
  auto order = block.find("order");
  if (order == block.end()) return std::unexpected(std::string("missing field `order`"));
  // The tests run left to right, so the type is looked up only once it is known to exist; indexing
  // a const JSON object with an absent key is undefined. An order that is not an object gets the
  // same message as one without a type.
  if (!order->is_object() || !order->contains("type") || !(*order)["type"].is_string())
    return std::unexpected(std::string("missing field `type`"));
  const std::string type = (*order)["type"];
  if (type == "integer") return IntegerOrder{};
  if (type != "date")
    return std::unexpected(fmt::format("unknown variant `{}`, expected `date` or `integer`", type));
  // A date order without a cadence is daily. An explicit null is not treated as absent: it is not
  // a string, so it is rejected as unknown variant `null`.
  Cadence c = Cadence::Day;
  if (auto it = order->find("cadence"); it != order->end()) {
    auto parsed = it->is_string() ? cadence_from_name(it->get<std::string>()) : std::nullopt;
    if (!parsed)
      return std::unexpected(fmt::format("unknown variant `{}`, expected one of `hour`, `day`, `week`, `month`, `year`",
                                         it->is_string() ? it->get<std::string>() : it->dump()));
    c = *parsed;
  }
  return DateOrder{c};
}

}  // namespace

std::expected<SequenceDef, std::string> read_sequence_def(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected struct SequenceDef"));
  SequenceDef d;
  // Returns the error, so an empty result means success. An absent or null member also succeeds
  // and leaves `out` untouched.
  auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return fmt::format("invalid type for `{}`, expected a string", key);
    out = it->get<std::string>();
    return std::nullopt;
  };
  std::optional<std::string> pattern;
  // Each slot points at the place its text goes. The required pattern uses a local optional, so
  // that the check below can tell a missing pattern from an empty one, which is accepted.
  for (auto [key, slot] : {std::pair{"uri", &d.uri}, {"pattern", &pattern}, {"baseline", &d.baseline},
                           {"epoch", &d.epoch}, {"snapshotPattern", &d.snapshotPattern}})
    if (auto e = text(key, *slot)) return std::unexpected(*e);
  if (!pattern) return std::unexpected(std::string("missing field `pattern`"));
  d.pattern = *pattern;
  auto order = read_sequence_order(v);
  if (!order) return std::unexpected(order.error());
  d.order = *order;
  if (auto it = v.find("requireContinuity"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(std::string("invalid type for `requireContinuity`, expected a boolean"));
    d.requireContinuity = it->get<bool>();
  }
  if (d.baseline) d.baseline = canonical_sequence_key(d.order, *d.baseline);
  return d;
}

std::string canonical_sequence_key(const SequenceOrder& order, const std::string& key) {
  if (std::holds_alternative<IntegerOrder>(order)) {
    // An integer key goes through its number, so "007" and "7" both come out as "7". A key that
    // does not read as an integer is returned unchanged, not reported, so callers get no sign that
    // it failed.
    auto v = sequence_key_value(order, key);
    return v ? std::to_string(std::get<std::int64_t>(*v)) : key;
  }
  const Cadence c = std::get<DateOrder>(order).cadence;
  // Parsing and formatting must use the same cadence, since the resulting key names one period of
  // that length.
  auto start = parse_partition_key(key, c);
  return start ? format_partition_key(*start, c) : key;
}

}  // namespace sorbel
