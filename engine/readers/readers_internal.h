#pragma once
// Helpers the readers share whose public homes belong to neighbouring areas (node SQL builders,
// plan builder, run entry). Kept local so that this folder links on its own.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/readers/extension_sql.h"
#include "engine/base/json_value.h"
#include "engine/base/sql_text.h"
#include "engine/base/text.h"

namespace sorbel::readers_detail {

inline const Json* find_prop(const Json& props, std::string_view key) {
  if (!props.is_object()) return nullptr;
  auto it = props.find(key);
  return it == props.end() ? nullptr : &*it;
}

// A string property that is present and not empty, as written; nothing otherwise.
inline std::optional<std::string> non_empty_text(const Json& props, std::string_view key) {
  auto t = json_get_string(props, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// A string property that holds more than white space, as written (untrimmed); nothing otherwise.
inline std::optional<std::string> non_blank_text(const Json& props, std::string_view key) {
  auto t = json_get_string(props, key);
  if (!t || trim_view(*t).empty()) return std::nullopt;
  return t;
}

// A JSON boolean property, else the default.
inline bool prop_bool(const Json& props, std::string_view key, bool fallback) {
  const Json* v = find_prop(props, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// String: split at commas, pieces trimmed, blanks dropped. Array: string elements that are not
// blank, as written.
inline std::vector<std::string> prop_string_list(const Json& props, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = find_prop(props, key);
  if (!v) return out;
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t comma = s.find(',', start);
      if (comma == std::string_view::npos) comma = s.size();
      std::string_view piece = trim_view(s.substr(start, comma - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = comma + 1;
    }
  } else if (v->is_array()) {
    for (const Json& e : *v)
      if (e.is_string() && !trim_view(e.get_ref<const std::string&>()).empty())
        out.push_back(e.get<std::string>());
  }
  return out;
}

// Object stores and web locations, which DuckDB writes without a rename of its own.
inline bool is_remote_url(std::string_view location) {
  std::string l = ascii_lower(location);
  for (std::string_view p : {"s3://", "gs://", "gcs://", "az://", "azure://", "http://", "https://"})
    if (l.starts_with(p)) return true;
  return false;
}

using ::sorbel::extension_load_sql;

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace sorbel::readers_detail
