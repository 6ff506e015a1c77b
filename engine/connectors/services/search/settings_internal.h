#pragma once
// Readers of the settings records the node compiler fills for the search-engine and
// vector-store stages (engine/plan/compilers/services/service_connector_compiler.h lists their keys), and the
// landing they share. A record that lacks a required text is refused as Config naming the
// stage and the key, which only a hand-made plan can cause.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/spill/spill.h"

namespace sorbel::search_settings {

inline Result<std::string> required_text(const Json& settings, const char* key, std::string_view word) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return config_error(fmt::format("{}: {} required", word, key));
  return it->get<std::string>();
}

// A string member; absent for null, a missing key or any other type.
inline std::optional<std::string> optional_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A non-negative integer member, else `fallback`.
inline std::uint64_t count(const Json& settings, const char* key, std::uint64_t fallback) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t n = it->get<std::int64_t>();
  return n < 0 ? fallback : static_cast<std::uint64_t>(n);
}

// True when the member is the boolean true (settings, or the flags of an answer).
inline bool flag(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// The relation a source creates: its "node_id", else the stage's own relation.
inline std::string source_relation(const NativeCall& call) {
  std::string relation = optional_text(call.settings.get(), "node_id").value_or("");
  return relation.empty() ? std::string(call.relation) : relation;
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Lands a source's rows, untyped, into its relation; no rows is the landing's zero-record
// error, since nothing declares the columns of an empty result.
inline Result<void> land_rows(const NativeCall& call, std::string_view relation, const std::vector<JsonValue>& rows) {
  return spill_rows_to_table(call.ctx.duckdb_bin, call.database, relation, rows, std::nullopt, call.ctx.cancel.get());
}

}  // namespace sorbel::search_settings
