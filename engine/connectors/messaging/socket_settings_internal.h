#pragma once
// Reading the settings records of the socket stages (WebSocket, webhook, clipboard) as the
// node compiler writes them; a missing or mistyped member reads as its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"

namespace sorbel::socket_settings {

inline std::string text(const Json& s, std::string_view key, std::string fallback = {}) {
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Absent for null, a non-text value or an empty text.
inline std::optional<std::string> optional_text(const Json& s, std::string_view key) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

inline std::uint64_t count(const Json& s, std::string_view key, std::uint64_t fallback) {
  auto it = s.find(key);
  if (it == s.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::int64_t value = it->get<std::int64_t>();
  return value < 0 ? fallback : static_cast<std::uint64_t>(value);
}

// "headers": [[name, value]...] in the order written (an object is read in its key order).
inline std::vector<std::pair<std::string, std::string>> header_pairs(const Json& s, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = s.find(key);
  if (it == s.end()) return out;
  if (it->is_array()) {
    for (const auto& pair : *it)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  } else if (it->is_object()) {
    for (const auto& [name, value] : it->items())
      if (value.is_string()) out.emplace_back(name, value.get<std::string>());
  }
  return out;
}

}  // namespace sorbel::socket_settings
